// The one remote terminal of the host: its record and the operations its parts share.
#pragma once

#include "platform/process.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct Session;

struct Term {
    std::weak_ptr<Session> owner; // the session whose viewer opened it; it closes with that session
    std::string account;          // that viewer's account
    bool admin = false;
    std::string nonce; // 16 hexadecimal digits that make the marker lines ours
    std::optional<ChildProcess> child;
    int commandPipe = -1; // our write end
    int outputPipe = -1;  // our read end
    std::atomic<bool> closed{false};
    std::atomic<int64_t> runningSeq{-1};
    std::atomic<int64_t> lastActivityMs{0};
    std::atomic<int64_t> runStartNs{0};
    std::mutex mutex; // the child, the two pipes and cwd
    int32_t idleMinutes = 15;
    std::string cwd;
};

using TermPtr = std::shared_ptr<Term>;

int64_t steadyNowMs();
// To the owner's viewer while its session has not ended; nothing afterwards.
bool sendToOwner(const Term& term, const nlohmann::json& message);
// What waits to go to the owner's viewer.
std::size_t ownerBacklog(const Term& term);
// One minute of the idle time-out in milliseconds (shorter in tests).
int64_t terminalMinuteMs();
void closeTerminal(const TermPtr& term, const std::string& reason, bool notify);
// Ends the shell and closes our pipe ends; the reader does it as it ends.
void closeTerminalHandles(Term& term);
void writeTerminalAudit(const std::string& account, const std::string& event, const std::string& detail);
void logTerminalEvent(const std::string& text);

// Starts bash for the terminal as the account its mode calls for; empty on success, else the text
// for the viewer.
std::string startShell(Term& term);
// Environment of the child: nonce under this name, removed by the script before any command.
inline constexpr const char* nonceVariable = "TOVREX_TERMINAL_NONCE";
// The viewer's text for a shell that could not be started, from the errno of the failure.
std::string shellStartFailure(int error);
// The command line the script reads: "seq base64\n".
std::string commandLine(int64_t seq, const std::string& command);

void terminalReaderThread(TermPtr term);
