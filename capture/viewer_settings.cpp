// What the viewer chose for the capture, process-wide: every writer of these values is in this file.
#include "capture/capture.h"

#include "video/video.h"

#include <atomic>

namespace {

std::atomic<int> selectedMonitor{0}; // -1 = the whole virtual screen
std::atomic<bool> captureRebuildRequested{false};
std::atomic<bool> cursorLocal{false};
std::atomic<bool> cursorSettingChanged{false};
std::atomic<bool> virtualDisplayRequested{false};

} // namespace

void selectMonitor(int index) {
    selectedMonitor.store(index);
    captureRebuildRequested.store(true);
    requestKeyFrame();
}

int selectedMonitorIndex() {
    return selectedMonitor.load();
}

void setCursorLocal(bool local) {
    cursorLocal.store(local);
    requestKeyFrame();
    cursorSettingChanged.store(true);
}

bool cursorIsLocal() {
    return cursorLocal.load();
}

void resetViewerCaptureSettings() {
    cursorLocal.store(false);
    virtualDisplayRequested.store(false);
}

bool takeCaptureRebuildRequest() {
    return captureRebuildRequested.exchange(false);
}

void requestCaptureRebuild() {
    captureRebuildRequested.store(true);
}

bool takeCursorSettingChange() {
    return cursorSettingChanged.exchange(false);
}

void moveCaptureTo(int index) {
    selectedMonitor.store(index);
    requestKeyFrame();
}

bool virtualDisplayRequestPending() {
    return virtualDisplayRequested.load();
}

void setVirtualDisplayRequested() {
    virtualDisplayRequested.store(true);
}
