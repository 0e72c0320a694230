#pragma once

#include "app/options.h"
#include "app/running.h"
#include "app/settings.h"
#include "rtc/websocket.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

extern std::atomic<bool> fatalStop;
extern std::atomic<bool> consentPending;

// The connect loop: 1 after a fatal stop or without a server, 0 otherwise.
int runHost(Options& options);

rtc::WebSocketConfiguration makeWebSocketConfig(const Options& options);

// One enrolment exchange on a short-lived socket: the reply ("enrolled" or "enroll-failed").
nlohmann::json requestEnroll(const Options& options, const std::string& server,
                             const nlohmann::json& request);
// Console enrolment with account name and password; fills settings' id, token and name.
bool enrollInConsole(Options& options, Settings& settings);
// The windows' enrolment callback.
nlohmann::json enrollFromOptions(Options& options, const std::string& server, const nlohmann::json& request);

// n random decimal digits from the system's secure source; never a leading "0".
std::string randomDigits(int n);
// The HTTPS probe of the server, then the trusted roots as one PEM file (empty when none).
std::string checkHttpsThroughWindows(const Options& options);

// One text message from the server on the signalling socket.
void onSignalMessage(const std::string& text, const std::shared_ptr<rtc::WebSocket>& socket,
                     const Options& options);

// What an admitted "join" hands to the session.
struct JoinRequest {
    std::string viewerId;
    std::shared_ptr<rtc::WebSocket> socket;
    nlohmann::json iceServers = nlohmann::json::array();
    Options options;
    bool forceRelay = false;
    std::string user; // empty for a viewer with the temporary ID and password
};
void handleJoin(const nlohmann::json& message, const std::shared_ptr<rtc::WebSocket>& socket,
                const Options& options);
void acceptViewer(const JoinRequest& request);
// Test hook: runs once a viewer's "input", "relay-ctl" or "vmsg" has been matched to its session, before
// the message acts (the type is its argument).
void setViewerDeliveryHookForTests(std::function<void(const std::string& type)> hook);
// The viewer left while the person at the computer was being asked: a later yes admits nobody.
void withdrawConsentOf(const std::string& viewerId);

// Durations and the consent box, replaceable by tests; set before the loop starts.
struct SignalTimings {
    std::chrono::milliseconds retryDelay{3000};
    std::chrono::milliseconds enrollTimeout{20000};
    int consentSeconds = 30;
    // Empty: askConsoleUser.
    std::function<int(const std::string& text, int timeoutSeconds)> askConsent;
};
void setSignalTimings(const SignalTimings& timings);
SignalTimings signalTimings();
