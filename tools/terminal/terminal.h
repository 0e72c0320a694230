#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

struct Session;

// A viewer message whose "t" begins with "term-", from that session's viewer. A terminal belongs to
// the session that opened it: only its viewer may use it, only its viewer hears from it, and it closes
// when that session ends.
void handleTerminalMessage(const std::shared_ptr<Session>& session, const nlohmann::json& message);
void handleTerminalMessage(const nlohmann::json& message); // the current session's (tests)
// The open terminal closes without a word to the viewer.
void closeTerminalForSession();

// Test hooks: the length of one minute of the idle time-out; what runs right after the shell has
// started, before the terminal is its session's (empty: nothing); a reader thread that cannot start.
void setTerminalMinute(std::chrono::milliseconds minute);
void setTerminalStartHook(std::function<void(const std::shared_ptr<Session>& session)> hook);
void setTerminalReaderStartFails(bool fails);

// Where terminal.log lives: beside the settings file.
std::string terminalLogPath();
// A command inside one audit line: CR dropped, LF written as "\n".
std::string escapeForLog(const std::string& text);
