// Our own Xlib connection: the process survives a bad request and the X server going away.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <string>

// One connection to $DISPLAY, owned by one thread.
struct XConnection {
    // Throws std::runtime_error "XOpenDisplay failed" when no server answers.
    XConnection();
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    Display* display = nullptr;
    // Set by the I/O error handler: every later call on this connection fails at once.
    std::atomic<bool> lost{false};

    Window root() const { return DefaultRootWindow(display); }
    int screen() const { return DefaultScreen(display); }
};

// The X error code recorded on this thread since the last call (0 = none).
int takeXError();

#include "capture/capture.h"

#include <vector>

// The monitors on this connection in the viewer's order, and the whole screen.
std::vector<MonitorInfo> listMonitorsOn(XConnection& x);
Rect virtualScreenOn(XConnection& x);
// "%s failed (0x%08lX)" with the step and its code.
std::string formatFailure(const char* step, unsigned long code);
