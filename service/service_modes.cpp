// Stand-ins until the service and agent are built.
#include "app/not_built.h"
#include "service/service.h"

bool requestSas() { return false; }

int runServiceDispatcher() { return modeNotBuilt("--service"); }

bool installService(std::string& error) {
    error = "the service is not built yet";
    return false;
}

bool uninstallService(std::string& error) {
    error = "the service is not built yet";
    return false;
}

void startAgentStopWatcher() {}
void protectDataFolder(const std::string&) {}
