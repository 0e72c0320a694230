#include "capture/capture.h"
#include "capture/x11_display.h"
#include "platform/x11_lock.h"

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdio>
#include <exception>

std::string formatFailure(const char* step, unsigned long code) {
    char text[96];
    std::snprintf(text, sizeof text, "%s failed (0x%08lX)", step, code & 0xFFFFFFFFul);
    return text;
}

Rect virtualScreenOn(XConnection& x) {
    return {0, 0, DisplayWidth(x.display, x.screen()), DisplayHeight(x.display, x.screen())};
}

std::vector<MonitorInfo> listMonitorsOn(XConnection& x) {
    std::vector<MonitorInfo> monitors;
    int eventBase = 0, errorBase = 0;
    std::unique_lock xLock(xExtensionMutex());
    if (XRRQueryExtension(x.display, &eventBase, &errorBase)) {
        int count = 0;
        XRRMonitorInfo* list = XRRGetMonitors(x.display, x.root(), True, &count);
        for (int i = 0; list && i < count; ++i) {
            MonitorInfo info;
            info.rect = {list[i].x, list[i].y, list[i].x + list[i].width, list[i].y + list[i].height};
            info.primary = list[i].primary;
            if (char* name = list[i].name ? XGetAtomName(x.display, list[i].name) : nullptr) {
                info.deviceName = name;
                XFree(name);
            }
            monitors.push_back(std::move(info));
        }
        if (list) XRRFreeMonitors(list);
    }
    xLock.unlock();
    takeXError();
    if (monitors.empty() && !x.lost) monitors.push_back({virtualScreenOn(x), true, "default"});
    std::stable_sort(monitors.begin(), monitors.end(), [](const MonitorInfo& a, const MonitorInfo& b) {
        if (a.primary != b.primary) return a.primary;
        return a.rect.left < b.rect.left;
    });
    return monitors;
}

std::vector<MonitorInfo> listMonitors() {
    try {
        XConnection x;
        auto monitors = listMonitorsOn(x);
        return x.lost ? std::vector<MonitorInfo>{} : monitors;
    } catch (const std::exception&) {
        return {};
    }
}

Rect monitorRect(int index) {
    try {
        XConnection x;
        auto monitors = listMonitorsOn(x);
        if (index >= 0 && static_cast<std::size_t>(index) < monitors.size()) return monitors[index].rect;
        return virtualScreenOn(x);
    } catch (const std::exception&) {
        return {};
    }
}
