// The host's side of the chat window's two sockets, as the tests play it, and what the X server
// and its window manager say about a window.
#pragma once

#include "ui/ui_protocol.h"

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay; // Xlib's Display: its macros stay out of the tests that include this

namespace chattest {

using XWindow = unsigned long;

using Clock = std::chrono::steady_clock;
inline Clock::time_point soon() {
    return Clock::now() + std::chrono::seconds(20);
}

// Runs a program with the given environment added to ours; its pid.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& environment);
// Its exit code once it ended before the deadline (-1 when it did not exit normally); nothing when
// it still runs.
std::optional<int> exitCode(pid_t pid, Clock::time_point deadline);

// Listens on "<base>-out" and "<base>-in" in a short private folder, as the host does before it
// starts the window process.
class ChatHost {
public:
    ChatHost();
    ~ChatHost();
    ChatHost(const ChatHost&) = delete;
    ChatHost& operator=(const ChatHost&) = delete;

    const std::string& base() const { return base_; }
    // Starts tovrex --chat-ui on this base, takes its two connections and exchanges the protocol
    // lines, ours naming `protocol`.
    bool start(const std::string& program, const std::string& display,
               const std::vector<std::string>& environment = {}, int protocol = uiProtocol);
    pid_t pid() const { return pid_; }
    // True when a connection waits to be taken on either socket (one whose process has since ended
    // included).
    bool approached() const;
    // Writes these bytes as they are (lines end with "\n" only where the caller put one).
    bool sendRaw(const std::string& bytes);
    // Each command as one compact line (keys sorted), all in one write.
    bool send(const std::vector<nlohmann::json>& commands);
    // The next line from the window process, without its "\n"; nothing when none came in time or
    // the connection ended.
    std::optional<std::string> nextEvent(Clock::time_point deadline = soon());
    // True once the window process has closed its end of the commands socket.
    bool commandsClosed(Clock::time_point deadline = soon());
    // Closes the host's side of both connections.
    void hangUp();
    std::optional<int> exitCode(Clock::time_point deadline = soon());

private:
    std::string folder_, base_, buffer_;
    int listenOut_ = -1, listenIn_ = -1, out_ = -1, in_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// One connection to the test's X server.
class XServer {
public:
    explicit XServer(const std::string& display);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    _XDisplay* display() const { return x_; }

    // The top-level client window of that process with that role (WM_WINDOW_ROLE), 0 when none.
    XWindow findWindow(pid_t pid, const std::string& role);
    // A client window marked transient for the given one, 0 when none.
    XWindow findTransientFor(XWindow owner);
    std::vector<std::string> atoms(XWindow window, const char* property);
    std::vector<long> cardinals(XWindow window, const char* property);
    std::string utf8(XWindow window, const char* property);
    // WM_STATE: 1 normal, 3 iconic, 0 withdrawn or none.
    long wmState(XWindow window);
    bool viewable(XWindow window);
    bool urgent(XWindow window);
    // The client area on the root window.
    Rect clientArea(XWindow window);
    // The client area with the window manager's frame around it.
    Rect frame(XWindow window);
    Rect workArea();
    // The pixels of that part of the window's client area, row by row.
    std::string pixels(XWindow window, const Rect& part);
    // _NET_WM_USER_TIME of the window, else of its _NET_WM_USER_TIME_WINDOW; -1 when not set. 0 asks
    // the window manager not to give the window the focus when it maps it.
    long userTime(XWindow window);
    // The window manager's active window (_NET_ACTIVE_WINDOW), 0 when none: the one with the
    // keyboard, whichever of its inner windows holds the X focus.
    XWindow active();

private:
    _XDisplay* x_ = nullptr;
};

// Polls until the condition holds or the deadline passes; whether it held.
template <class Condition> bool eventually(Condition condition, Clock::time_point deadline = soon()) {
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        struct timespec pause {
            0, 20 * 1000 * 1000
        };
        nanosleep(&pause, nullptr);
    }
    return true;
}

} // namespace chattest
