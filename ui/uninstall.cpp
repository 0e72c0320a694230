// "--uninstall-gui": confirm, remove the service, then the program's own folders.
#include "app/console.h"
#include "app/log.h"
#include "platform/elevate.h"
#include "platform/platform.h"
#include "service/service.h"
#include "ui/boxes.h"
#include "ui/ui.h"

#include <string>

namespace {

constexpr const char* removalTitle = "移除 Palvane";

std::string parentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// Only the folders the service layer names are ours; their parents go only when nothing else is left
// in them. Linux lets a running program's file go, so nothing has to wait for this process to end.
// The machine key goes once nothing it protects is left: only the machine-wide settings use it.
void removeOwnFolders() {
    const std::string installFolder = parentOf(installTargetPath());
    const std::string dataFolder = machineDataDir();
    auto remove = [](const std::string& folder) {
        if (removeTree(folder)) return true;
        logLine("[install] could not remove everything in " + folder);
        return false;
    };
    remove(installFolder);
    if (remove(dataFolder)) remove(machineKeyDir());
    for (const std::string& folder : {parentOf(installFolder), parentOf(dataFolder)})
        removeFolderIfEmpty(folder);
}

} // namespace

int uninstallFromGui() {
    // Nothing of this mode writes to a console: what it says goes to the log, like the windows'.
    const std::string tempDir = privateTempDir();
    if (!tempDir.empty()) redirectOutputToLogFile(tempDir + "/tovrex-gui.log");
    // Ends as soon as the elevated copy runs; that one asks and removes.
    if (!isProcessElevated()) return restartElevated({"--uninstall-gui"}) == Elevation::Started ? 0 : 1;
    if (!askYesNo(removalTitle,
                  "要從這台電腦移除 Palvane 被控端嗎？\n\n移除後就不能再從遠端連到這台電腦。")) {
        logLine("[install] removal declined");
        return 1;
    }
    std::string error;
    if (!uninstallService(error)) {
        logLine("[install] the service could not be removed: " + error);
        messageBox(removalTitle, "移除失敗：" + error, "error");
        return 1;
    }
    logLine("[install] the service is removed");
    messageBox(removalTitle,
               "已移除。\n\n這台電腦在網頁「我的電腦」清單中的項目還在，可以在網頁上按「移除」刪掉。",
               "info");
    removeOwnFolders();
    logLine("[install] the program's folders are removed");
    return 0;
}
