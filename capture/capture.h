#pragma once

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

extern std::atomic<int> selectedMonitor; // -1 = the whole virtual screen
extern std::atomic<bool> captureRebuildRequested;
extern std::atomic<bool> cursorLocal;
extern std::atomic<bool> cursorSettingChanged;
extern std::atomic<bool> virtualDisplayRequested;

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
};

struct MonitorInfo {
    Rect rect;
    bool primary = false;
    std::string deviceName;
};

std::vector<MonitorInfo> listMonitors();
// One monitor by index, or the whole virtual screen for -1 or an index out of range.
Rect monitorRect(int index);

// The cursor-shape message, or null when there is nothing to send.
nlohmann::json makeCursorShapeMessage(bool force);
