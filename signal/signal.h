#pragma once

#include "app/options.h"
#include "app/settings.h"
#include "rtc/websocket.h"

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>

extern std::atomic<bool> hostRunning; // initially true; never set again once cleared
extern std::atomic<bool> fatalStop;
extern std::atomic<bool> consentPending;

// The connect loop: 1 after a fatal stop or without a server, 0 otherwise.
int runHost(Options& options);

rtc::WebSocketConfiguration makeWebSocketConfig(const Options& options);

// One enrolment exchange on a short-lived socket: the reply ("enrolled" or "enroll-failed").
nlohmann::json requestEnroll(const Options& options, const std::string& server, const nlohmann::json& request);
// Console enrolment with account name and password; fills settings' id, token and name.
bool enrollInConsole(Options& options, Settings& settings);
// The windows' enrolment callback.
nlohmann::json enrollFromOptions(Options& options, const std::string& server, const nlohmann::json& request);
