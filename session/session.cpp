// Stand-ins until the viewer session is built.
#include "session/session.h"

std::shared_ptr<Session> activeSession;
std::mutex sessionMutex;

std::shared_ptr<Session> currentSession() {
    std::lock_guard lock(sessionMutex);
    return activeSession;
}

void closeSession() {}
void endSessionFromHost() {}
bool sendToViewer(const nlohmann::json&) { return false; }
bool sendBinaryToViewer(const uint8_t*, std::size_t, std::size_t) { return false; }
bool sendRelayFrame(Session&, const uint8_t*, std::size_t, bool, uint64_t) { return false; }
std::size_t viewerBufferedAmount() { return 0; }
std::string currentViewerAccount() { return {}; }
