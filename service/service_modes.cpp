// Stand-ins until the service loop and its agent are built.
#include "app/not_built.h"
#include "service/service.h"

bool requestSas() {
    return false;
}

int runServiceDispatcher() {
    return modeNotBuilt("--service");
}

void startAgentStopWatcher() {}
void protectDataFolder(const std::string&) {}
