// Helpers shared by the platform sources only.
#pragma once

#include <sys/types.h>

#include "platform/process.h"

#include <cstddef>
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

} // namespace platform_detail
