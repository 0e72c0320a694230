// What the terminal tests share: their own settings folder, and what they read of processes in /proc.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace terminaltest {

// A fresh folder below which the host keeps its settings and terminal.log (both scopes); empty, with
// the test failed, when it cannot be made.
inline std::string useOwnSettingsFolder() {
    char pattern[] = "/tmp/tovrex-term-XXXXXX";
    if (!mkdtemp(pattern)) {
        ADD_FAILURE() << "no temporary folder";
        return {};
    }
    EXPECT_EQ(getenv("SUDO_USER"), nullptr) << "the settings folder would be the invoking user's";
    setenv("TOVREX_ROOT", pattern, 1);
    setenv("XDG_DATA_HOME", (std::string(pattern) + "/data").c_str(), 1);
    unsetenv("TOVREX_SERVICE_CONTEXT");
    return pattern;
}

inline void leaveOwnSettingsFolder(const std::string& folder) {
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
    unsetenv("TOVREX_ROOT");
    unsetenv("XDG_DATA_HOME");
    unsetenv("TOVREX_SERVICE_CONTEXT");
}

// Plain reads: a /proc file of a process that has just gone fails the read, and that is no error.
inline std::string readFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// What follows the command name in /proc/<pid>/stat, from the state letter on; empty once it is gone.
inline std::string statAfterName(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat.substr(paren + 2) : std::string();
}

// The state letter ('S' sleeping, 'Z' ended), 0 once the process is gone.
inline char processState(pid_t pid) {
    const std::string rest = statAfterName(pid);
    return rest.empty() ? 0 : rest[0];
}

inline bool processGone(pid_t pid) {
    const char state = processState(pid);
    return state == 0 || state == 'Z';
}

// Processes below this one that still run (an ended one waiting to be reaped does not count).
inline std::set<pid_t> runningDescendants() {
    std::map<pid_t, pid_t> parents;
    DIR* proc = opendir("/proc");
    if (!proc) return {};
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        const std::string rest = pid > 0 ? statAfterName(pid) : std::string();
        if (rest.size() > 2 && rest[0] != 'Z') parents[pid] = static_cast<pid_t>(std::atoi(rest.c_str() + 2));
    }
    closedir(proc);
    std::set<pid_t> below;
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : parents)
            if ((parent == getpid() || below.count(parent)) && !below.count(pid)) {
                below.insert(pid);
                grew = true;
            }
    }
    return below;
}

} // namespace terminaltest
