// A lock file shared by test processes on one machine: waited for with a deadline, and the holder's
// pid written into it, so a wait that runs out says who holds it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace testsupport {

// The locked descriptor (close it to let go), or -1 with error set.
inline int lockWithDeadline(const std::string& path, std::chrono::milliseconds timeout, std::string& error) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot open " + path;
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            char holder[32] = {};
            const ssize_t n = pread(fd, holder, sizeof holder - 1, 0);
            close(fd);
            error = path + " still held after " + std::to_string(timeout.count()) + " ms by pid " +
                    (n > 0 ? std::string(holder, static_cast<std::size_t>(n)) : std::string("unknown"));
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string pid = std::to_string(getpid());
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds all the same; only the name of the holder is missing.
    }
    return fd;
}

} // namespace testsupport
