#include "app/log.h"
#include "capture/capture.h"
#include "capture/x11_display.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>

CaptureConnection::CaptureConnection()
    : XConnection([] { logLine("[capture] lost the connection to the X server"); }) {
    if (!display) throw std::runtime_error("XOpenDisplay failed");
}

std::string formatFailure(const char* step, unsigned long code) {
    char text[96];
    std::snprintf(text, sizeof text, "%s failed (0x%08lX)", step, code & 0xFFFFFFFFul);
    return text;
}

Rect virtualScreenOn(XConnection& x) {
    return {0, 0, DisplayWidth(x.display, x.screen()), DisplayHeight(x.display, x.screen())};
}

namespace {

// The names the virtual display gives its monitors; this library links without it.
bool isVirtualMonitor(const MonitorInfo& monitor) {
    return monitor.deviceName.rfind("TOVREX-VD-", 0) == 0;
}

} // namespace

std::vector<MonitorInfo> listMonitorsOn(XConnection& x) {
    std::vector<MonitorInfo> monitors;
    for (XMonitor& monitor : queryXMonitors(x))
        monitors.push_back({{monitor.left, monitor.top, monitor.right, monitor.bottom},
                            monitor.primary,
                            std::move(monitor.name)});
    if (monitors.empty() && !x.lost) monitors.push_back({virtualScreenOn(x), true, "default"});
    // Where X names no primary (Xvfb never does), the leftmost real monitor is; never ours.
    if (std::none_of(monitors.begin(), monitors.end(), [](const MonitorInfo& m) { return m.primary; })) {
        MonitorInfo* first = nullptr;
        for (MonitorInfo& monitor : monitors)
            if (!isVirtualMonitor(monitor) && (!first || monitor.rect.left < first->rect.left))
                first = &monitor;
        if (first) first->primary = true;
    }
    std::stable_sort(monitors.begin(), monitors.end(), [](const MonitorInfo& a, const MonitorInfo& b) {
        if (a.primary != b.primary) return a.primary;
        return a.rect.left < b.rect.left;
    });
    return monitors;
}

std::vector<MonitorInfo> listMonitors() {
    try {
        CaptureConnection x;
        auto monitors = listMonitorsOn(x);
        return x.lost ? std::vector<MonitorInfo>{} : monitors;
    } catch (const std::exception&) {
        return {};
    }
}

Rect monitorRect(int index) {
    try {
        CaptureConnection x;
        auto monitors = listMonitorsOn(x);
        if (index >= 0 && static_cast<std::size_t>(index) < monitors.size()) return monitors[index].rect;
        return virtualScreenOn(x);
    } catch (const std::exception&) {
        return {};
    }
}
