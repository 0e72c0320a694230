// The folder of the running program, for the stand-ins that find the real program beside them.
#pragma once

#include <climits>
#include <string>
#include <unistd.h>

inline std::string ownFolder() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    std::string self(buffer, static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/'));
}
