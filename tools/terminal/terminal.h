#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

struct Session;

// A viewer message whose "t" begins with "term-", from that session's viewer.
void handleTerminalMessage(const std::shared_ptr<Session>& session, const nlohmann::json& message);
void handleTerminalMessage(const nlohmann::json& message); // the current session's
// The viewer session ended: the open terminal closes without a word to the viewer.
void closeTerminalForSession();

// Test hook: the length of one minute of the idle time-out.
void setTerminalMinute(std::chrono::milliseconds minute);

// Where terminal.log lives: beside the settings file.
std::string terminalLogPath();
// A command inside one audit line: CR dropped, LF written as "\n".
std::string escapeForLog(const std::string& text);
