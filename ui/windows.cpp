// Stand-ins until the launcher, temporary-session and install windows are built.
#include "app/not_built.h"
#include "ui/ui.h"

int runInstallWindow(const std::string&, GuiCallbacks&) {
    return modeNotBuilt("--install-gui");
}

int uninstallFromGui() {
    return modeNotBuilt("--uninstall-gui");
}
