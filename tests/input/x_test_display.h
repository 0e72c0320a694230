// A private Xvfb and the X event recorder on it, for tests that inject input.
#pragma once

#include "support/xvfb.h"

#include <chrono>
#include <string>
#include <vector>

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv with its standard output on a pipe when captureOutput.
    bool start(const std::vector<std::string>& argv, bool captureOutput);
    // Starts argv with its standard output and error appended to a file.
    bool startToFile(const std::vector<std::string>& argv, const std::string& path);
    void stop();
    // The next whole line of its output, or false after the time-out.
    bool readLine(std::string& line, std::chrono::milliseconds timeout);
    int pid() const { return pid_; }
    bool running();

private:
    int pid_ = -1;
    int outFd_ = -1;
    std::string buffer_;
};

class XTestDisplay {
public:
    ~XTestDisplay();
    // Xvfb on a free display (-displayfd), DISPLAY set for this process; then the recorder.
    // With clock, the recorder stamps each event with the time it read it.
    bool start(int width = 1280, int height = 720, bool clock = false);
    // The recorder's window, which covers the screen.
    unsigned long window() const { return window_; }
    const std::string& name() const { return xvfb_.display(); }
    // Ends the recorder and the server (a display that goes away under the host).
    void stop();
    // Events seen by the recorder; "mapping" lines are skipped.
    bool nextEvent(std::string& line, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // Waits for the first event for which match is true, collecting the ones before it.
    template <class Match>
    bool waitFor(Match match, std::string& line, std::vector<std::string>* before = nullptr,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (!nextEvent(line, left)) return false;
            if (match(line)) return true;
            if (before) before->push_back(line);
        }
        return false;
    }

private:
    testsupport::Xvfb xvfb_;
    ChildProcess recorder_;
    unsigned long window_ = 0;
};

std::string recorderPath();

// A recorder line: "KIND A B C" for the pointer, "key-down CODE 0xSYM NAME" for keys (a: the code,
// b: the keysym).
struct RecordedEvent {
    std::string kind;
    long a = 0, b = 0, c = 0;
    std::string name;
};
RecordedEvent parseRecordedEvent(const std::string& line);
