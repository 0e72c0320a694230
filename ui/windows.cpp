// Stand-ins until the launcher, temporary-session and install windows are built.
#include "app/not_built.h"
#include "ui/ui.h"

#include <cstdlib>

int runInstallWindow(const std::string&, GuiCallbacks&) {
    return modeNotBuilt("--install-gui");
}

void runLauncherWindow(const std::string&, GuiCallbacks&, bool) {
    std::exit(modeNotBuilt("--gui"));
}

int uninstallFromGui() {
    return modeNotBuilt("--uninstall-gui");
}

void setAdhocCredentials(const std::string&, const std::string&) {}
void setGuiStatus(const std::string&) {}
