// Stand-ins until the grabbers are built.
#include "capture/capture.h"

std::atomic<int> selectedMonitor{0};
std::atomic<bool> captureRebuildRequested{false};
std::atomic<bool> cursorLocal{false};
std::atomic<bool> cursorSettingChanged{false};
std::atomic<bool> virtualDisplayRequested{false};

std::vector<MonitorInfo> listMonitors() { return {}; }
Rect monitorRect(int) { return {}; }
