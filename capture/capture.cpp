// The process-wide capture flags and the frame slot.
#include "capture/capture.h"

std::atomic<int> selectedMonitor{0};
std::atomic<bool> captureRebuildRequested{false};
std::atomic<bool> cursorLocal{false};
std::atomic<bool> cursorSettingChanged{false};
std::atomic<bool> virtualDisplayRequested{false};

FrameSlot frameSlot;
