// The driver installation, for a console whose display cannot take our monitors: the installer is
// downloaded over https, accepted only by its pinned SHA-256 and run silently.
#include "platform/platform.h"
#include "platform/process.h"
#include "service/service.h"
#include "vdisplay/internal.h"
#include "vdisplay/vdisplay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vdisplay {
namespace {

const char* const cannotWriteText = "無法寫入驅動安裝檔";

// The folder must be a real one of ours that nobody else may write into.
int openMachineFolder(const std::string& folder) {
    if (!createDirectories(folder, 0700)) return -1;
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && (fstat(fd, &info) != 0 || info.st_uid != geteuid() || (info.st_mode & 077) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return fsync(fd) == 0;
}

// The digest of what the file holds now, read back through the descriptor that wrote it.
std::string digestOfWritten(int fd) {
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (off_t offset = 0;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
        offset += n;
    }
    return sha256Hex(bytes.data(), bytes.size());
}

} // namespace

InstallSettings& installSettings() {
    static InstallSettings settings{TOVREX_VDD_URL, TOVREX_VDD_SHA256};
    return settings;
}

bool installDriver(std::string& error) {
    const InstallSettings settings = installSettings();
    if (!isLocalSystem()) {
        error = "虛擬螢幕驅動尚未安裝（需要以服務模式安裝 tovrex）";
        return false;
    }
    logVdisplay("downloading " + settings.url);
    std::vector<uint8_t> body;
    std::string httpError;
    if (settings.url.rfind("https://", 0) != 0) {
        error = "下載虛擬螢幕驅動失敗：bad URL " + settings.url;
        return false;
    }
    if (!httpGet(settings.url, body, settings.sizeCap, httpError)) {
        error = "下載虛擬螢幕驅動失敗：" + httpError;
        return false;
    }
    if (settings.sha256.size() != 64 || sha256Hex(body.data(), body.size()) != settings.sha256) {
        error = "虛擬螢幕驅動檔案雜湊不符，已拒絕安裝";
        return false;
    }

    const std::string folder = machineDataDir();
    const int folderFd = openMachineFolder(folder);
    if (folderFd < 0) {
        error = cannotWriteText;
        return false;
    }
    const std::string path = folder + "/" + installerName;
    const int fd = openat(folderFd, installerName, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        close(folderFd);
        error = cannotWriteText;
        return false;
    }
    const bool written = writeAll(fd, body) && fchmod(fd, 0700) == 0;
    // No signature to check here: what lies on the disk must still be the pinned installer.
    const bool trusted = written && digestOfWritten(fd) == settings.sha256;
    close(fd);
    if (!trusted) {
        unlinkat(folderFd, installerName, 0);
        close(folderFd);
        error = written ? "虛擬螢幕驅動的數位簽章無效，已拒絕安裝" : cannotWriteText;
        return false;
    }
    close(folderFd);

    logVdisplay("installing the driver (silent)");
    SpawnRequest request;
    request.argv = {path, "/S"};
    request.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    request.newProcessGroup = true;
    std::string spawnError;
    std::optional<ChildProcess> child = spawnProcess(request, spawnError);
    if (!child) {
        const int cause = errno;
        logVdisplay("the installer did not start: " + spawnError);
        unlink(path.c_str());
        error = "無法執行驅動安裝程式（錯誤 " + std::to_string(windowsErrorCode(cause ? cause : EIO)) + "）";
        return false;
    }
    const std::optional<ExitStatus> status = child->waitFor(settings.installerTimeout);
    if (!status) {
        // Left running: it may still finish; its file goes when it ends.
        std::thread([installer = std::move(*child), path]() mutable {
            installer.wait();
            unlink(path.c_str());
        }).detach();
        error = "驅動安裝逾時";
        return false;
    }
    const int exitCode = status->signal == 0 ? status->code : 1;
    child.reset();
    unlink(path.c_str());
    logVdisplay("installer exit code " + std::to_string(exitCode));
    for (int i = 0; i < settings.lookups && findDevicePath().empty(); ++i)
        std::this_thread::sleep_for(settings.lookupInterval);
    if (findDevicePath().empty()) {
        error = "驅動安裝後找不到虛擬顯示卡（安裝程式回傳 " + std::to_string(exitCode) + "）";
        return false;
    }
    logVdisplay("driver installed");
    return true;
}

} // namespace vdisplay
