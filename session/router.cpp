// Stand-ins until the viewer-message router is built.
#include "session/session.h"

void onViewerMessage(const nlohmann::json&) {}
void sendMonitorList() {}
