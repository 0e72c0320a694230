// The one place that opens X connections. Xlib's own error handlers end the process, and the
// extension libraries share lists between connections (see x11_lock.h): every connection of ours is
// opened and closed here, under the extension lock, with our handlers in front.
#pragma once

#include "platform/x11_lock.h"

#include <X11/Xlib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// One connection to $DISPLAY, owned by one thread.
class XConnection {
public:
    // display stays null when no server answers. onLost runs once, on the thread that noticed,
    // when the server goes away.
    explicit XConnection(std::function<void()> onLost = {});
    // A connection to the named display (DisplayString of another connection) rather than $DISPLAY.
    explicit XConnection(const std::string& name, std::function<void()> onLost = {});
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    explicit operator bool() const { return display != nullptr; }
    Window root() const { return DefaultRootWindow(display); }
    int screen() const { return DefaultScreen(display); }

    // An extension's first request on this connection (its query) runs under the extension lock.
    template <class Query> auto firstExtensionRequest(Query query) {
        std::lock_guard lock(xExtensionMutex());
        return query(display);
    }

    Display* display = nullptr;
    // Set when the server went away: every later call on this connection fails at once.
    std::atomic<bool> lost{false};

private:
    static void onIoExit(Display*, void* self);
    std::function<void()> onLost;
};

// The X error code recorded on this thread since the last call (0 = none).
int takeXError();

// Installs our error handlers in front (again, when someone else replaced them); errors of
// connections that are not ours still reach the handlers of whoever opened them. Idempotent.
void installXErrorHandlers();

// A monitor as XRandR reports it, in the server's order.
struct XMonitor {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool primary = false;
    std::string name;
};
// Empty without XRandR (or when the connection is lost).
std::vector<XMonitor> queryXMonitors(XConnection& x);
