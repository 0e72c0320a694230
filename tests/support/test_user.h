// A real unprivileged account for tests that need another identity (CI runs as root). Made once per
// machine with useradd; test processes that run at the same time take turns through a lock file.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace testuser {

inline constexpr const char* name = "tovrex-tester";
inline constexpr const char* extraGroup = "tovrex-testers"; // a supplementary group of the account

inline bool exists() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    return getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

// True when the account exists afterwards; only root can make it.
inline bool ensure() {
    if (exists()) return true;
    if (geteuid() != 0) return false;
    const int lock = open("/tmp/tovrex-test-user.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) flock(lock, LOCK_EX);
    if (!exists()) {
        const std::string group =
            std::string("getent group ") + extraGroup + " >/dev/null || groupadd " + extraGroup;
        const std::string user = std::string("useradd --create-home --shell /bin/sh --groups ") + extraGroup +
                                 " " + name + " >/dev/null 2>&1";
        (void)!std::system(group.c_str());
        (void)!std::system(user.c_str());
    }
    if (lock >= 0) close(lock);
    return exists();
}

} // namespace testuser
