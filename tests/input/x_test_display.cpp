#include "input/x_test_display.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TOVREX_RECORDER_PATH
#define TOVREX_RECORDER_PATH "x_event_recorder"
#endif

std::string recorderPath() {
    return TOVREX_RECORDER_PATH;
}

ChildProcess::~ChildProcess() {
    stop();
}

bool ChildProcess::start(const std::vector<std::string>& argv, bool captureOutput) {
    int out[2] = {-1, -1};
    if (captureOutput && pipe2(out, O_CLOEXEC) != 0) return false;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (captureOutput) dup2(out[1], 1);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        if (!captureOutput) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    pid_ = pid;
    if (captureOutput) {
        close(out[1]);
        outFd_ = out[0];
    }
    return true;
}

bool ChildProcess::startToFile(const std::vector<std::string>& argv, const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fd);
        return false;
    }
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fd);
    pid_ = pid;
    return true;
}

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void ChildProcess::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(10000);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (outFd_ >= 0) close(outFd_);
    outFd_ = -1;
}

bool ChildProcess::readLine(std::string& line, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return true;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (outFd_ < 0 || left.count() <= 0) return false;
        pollfd p{outFd_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char chunk[4096];
        ssize_t n = read(outFd_, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

XTestDisplay::~XTestDisplay() {
    stop();
}

void XTestDisplay::stop() {
    recorder_.stop();
    xvfb_.stop();
}

bool XTestDisplay::start(int width, int height, bool clock) {
    stop();
    if (!xvfb_.start(std::to_string(width) + "x" + std::to_string(height) + "x24")) return false;
    xvfb_.exportDisplay();
    std::vector<std::string> args = {recorderPath()};
    if (clock) args.push_back("--clock");
    if (!recorder_.start(args, true)) return false;
    std::string line;
    if (!recorder_.readLine(line, std::chrono::seconds(10)) || line.rfind("ready", 0) != 0) {
        std::fprintf(stderr, "XTestDisplay: the recorder did not start on %s\n", xvfb_.display().c_str());
        return false;
    }
    auto at = line.rfind(" 0x");
    if (at != std::string::npos) window_ = std::stoul(line.substr(at + 3), nullptr, 16);
    return true;
}

bool XTestDisplay::nextEvent(std::string& line, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (!recorder_.readLine(line, left)) return false;
        if (line != "mapping") return true;
    }
}

RecordedEvent parseRecordedEvent(const std::string& line) {
    RecordedEvent e;
    char kind[32] = {0}, name[64] = {0};
    if (line.rfind("key-", 0) == 0) {
        unsigned long sym = 0;
        std::sscanf(line.c_str(), "%31s %ld 0x%lx %63s", kind, &e.a, &sym, name);
        e.b = static_cast<long>(sym);
    } else {
        std::sscanf(line.c_str(), "%31s %ld %ld %ld", kind, &e.a, &e.b, &e.c);
    }
    e.kind = kind;
    e.name = name;
    return e;
}
