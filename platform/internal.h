// Helpers shared by the platform sources only.
#pragma once

#include <sys/types.h>

#include "platform/process.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace platform_detail {

// The person the per-user folders belong to: under sudo or pkexec the invoking user, otherwise the
// process's own.
struct UserIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    bool forInvokingUser = false;
    std::string home; // empty when unknown
};

UserIdentity currentUser();

// Under sudo or pkexec, hands a file or folder made by root in the user's own folders to that user.
void giveToUser(const std::string& path);

// The PEM bundle of trusted roots: the test root's own when it has one.
std::string trustStorePath();

// The whole file when it is at most cap bytes.
bool readSmallFile(const std::string& path, std::string& text, std::size_t cap);

// Another process's environment as NAME=value entries (/proc/PID/environ); empty when unreadable.
std::vector<std::string> processEnvironment(pid_t pid);
std::string environmentValue(const std::vector<std::string>& env, const std::string& name);

// What logind does not keep, from the environment the session's leader started with: the X authority
// (and the display when logind names none); else the user's ~/.Xauthority when there is one.
void completeFromLeader(ConsoleSession& session, pid_t leader);

// KEY=VALUE lines of a small file, or of a text; other lines are skipped.
std::map<std::string, std::string> readKeyValues(const std::string& path);
std::map<std::string, std::string> keyValuesOf(const std::string& text);
// An X display name: ":0", ":1.0", "host:2"; nothing that could smuggle anything else in.
bool plausibleDisplay(const std::string& display);

// What the active session of the seat is to us, from logind's class and type and the display found.
enum class SessionChoice { nobody, user, loginScreen, unreachableLoginScreen };
SessionChoice logindChoice(const std::string& sessionClass, const std::string& type, const std::string& display,
                           bool forAgent);

// Every process there is now, and those logind counts in a session.
std::vector<pid_t> allProcesses();
std::vector<pid_t> logindSessionProcesses(const std::string& id);

// A login screen's display and X authority: DISPLAY and XAUTHORITY of one of the session's processes
// run by the greeter account, else the -auth file of an X server among servers that runs as root or
// that account and is one of the session's processes or names the display. False without a display.
bool findLoginScreenDisplay(ConsoleSession& session, const std::vector<pid_t>& sessionProcesses,
                            const std::vector<pid_t>& servers);

// The process whose environment is the user's desktop: one of the session's, run by the user, with
// DISPLAY; a session manager first, else the earliest. -1 when none.
pid_t desktopProcess(const ConsoleSession& session, const std::vector<pid_t>& sessionProcesses);

} // namespace platform_detail
