// The capture code's X connections, over the process's one X11 layer.
#pragma once

#include "capture/capture.h"
#include "platform/x11.h"

#include <string>
#include <vector>

// Throws std::runtime_error "XOpenDisplay failed" when no server answers; logs the loss of the
// server once.
struct CaptureConnection : XConnection {
    CaptureConnection();
};

// The monitors on this connection in the viewer's order, and the whole screen.
std::vector<MonitorInfo> listMonitorsOn(XConnection& x);
Rect virtualScreenOn(XConnection& x);
// "%s failed (0x%08lX)" with the step and its code.
std::string formatFailure(const char* step, unsigned long code);
