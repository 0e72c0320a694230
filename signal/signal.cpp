// Stand-ins until the signalling client is built.
#include "signal/signal.h"

#include "app/not_built.h"

std::atomic<bool> hostRunning{true};
std::atomic<bool> fatalStop{false};
std::atomic<bool> consentPending{false};

int runHost(Options&) { return modeNotBuilt("host run"); }

rtc::WebSocketConfiguration makeWebSocketConfig(const Options&) { return {}; }

nlohmann::json requestEnroll(const Options&, const std::string&, const nlohmann::json&) {
    return {{"type", "enroll-failed"}, {"error", "not built"}};
}

bool enrollInConsole(Options&, Settings&) { return false; }

nlohmann::json enrollFromOptions(Options& options, const std::string& server, const nlohmann::json& request) {
    return requestEnroll(options, server, request);
}
