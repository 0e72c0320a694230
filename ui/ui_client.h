// The host's side of the window mode (ui_protocol.h): one running program, its socket and its events.
#pragma once

#include "platform/process.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

// One report of the program.
struct UiEvent {
    std::string event; // "shown", "click", "text", "close", "error", or one of a kind's own ("copied")
    int64_t window = 0;
    std::string control;
    std::string text;      // "text": what was typed; "error": the reason
    bool checked = false;  // "check": the box's new state
    unsigned long xid = 0; // "shown": the window on the X display
};

// Lines from the program are outside input: anything that is not a report of the protocol's form
// gives nothing.
bool parseUiEvent(const std::string& line, UiEvent& event);

class UiProgram {
public:
    enum class Wait { Event, TimedOut, Ended, Woken };

    // The program on the session's display, as the session's user when we are root (else as
    // ourselves); nothing when it cannot be started. Its first line must name our protocol: a program
    // of another is logged and counts as ended.
    static std::unique_ptr<UiProgram> start(const ConsoleSession& session);
    // Over a socket already connected to a program (or to a test standing in for one), with no
    // protocol lines.
    explicit UiProgram(int socket, std::optional<ChildProcess> child = std::nullopt);
    // Closes the socket, which ends the program, and reaps it.
    ~UiProgram();
    UiProgram(const UiProgram&) = delete;
    UiProgram& operator=(const UiProgram&) = delete;

    // One message; text that is not valid UTF-8 goes with U+FFFD in place of the bad bytes. False
    // when the program has ended, the line would pass uiMaxLine, or it takes nothing for 5 s.
    bool send(const nlohmann::json& message);
    // The next report, waiting until the deadline at most. Ended: the program closed its side, died,
    // or wrote a line longer than uiMaxLine. Woken: wake() was called since the last Woken.
    Wait next(UiEvent& event, std::chrono::steady_clock::time_point deadline);
    // Makes the thread waiting in next() return Woken, so that news from other threads reaches the
    // window's thread without those threads ever writing to the program or waiting for it. Any thread.
    void wake();
    pid_t pid() const { return child ? child->pid() : -1; }

private:
    bool acceptGreeting(const std::string& line);

    bool greeting = false; // the program's protocol line is still to come
    int socket = -1;
    int waker = -1; // an eventfd, readable after wake()
    std::optional<ChildProcess> child;
    bool ended = false;
    std::string pending;
};

// The program file; by default the running program's own, in its window mode.
void setUiProgram(const std::string& path);
std::string uiProgram();
