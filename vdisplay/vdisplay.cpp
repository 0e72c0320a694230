// The virtual display: requests from the capture thread, the add worker, the keep-alive and removal.
#include "vdisplay/vdisplay.h"

#include "app/log.h"
#include "capture/capture.h"
#include "platform/x11.h"
#include "session/session.h"
#include "vdisplay/internal.h"
#include "video/video.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

using namespace vdisplay;

const char* const installingText = "正在安裝虛擬螢幕驅動（第一次使用，約 10-30 秒）…";
const char* const onText = "這台電腦的螢幕是關閉的（例如筆電上蓋闔上），已加上虛擬螢幕";

struct VirtualDisplayState {
    std::mutex mutex; // device, index and the keep-alive thread
    std::unique_ptr<Device> device;
    int64_t index = -1;
    std::atomic<bool> wanted{false};
    std::atomic<bool> adding{false};
    std::atomic<int> lidAtRequest{-1};
    std::atomic<bool> keepAliveRunning{false};
    std::thread keepAlive;
};

// Never destroyed: a display still added at exit keeps its keep-alive thread until the process ends.
VirtualDisplayState& state() {
    static auto* instance = new VirtualDisplayState;
    return *instance;
}

void keepAliveThread(Device* device) {
    VirtualDisplayState& s = state();
    bool goneLogged = false;
    while (s.keepAliveRunning.load()) {
        const bool present = device->control(updateRequest, requestInput(nullptr, 0), nullptr) == 0;
        if (!present && !goneLogged) logVdisplay("the virtual display is gone from the screen");
        goneLogged = !present;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The mutex is held by the caller.
void removeVirtualDisplayLocked() {
    VirtualDisplayState& s = state();
    s.keepAliveRunning = false;
    if (s.keepAlive.joinable()) s.keepAlive.join();
    if (s.device) {
        if (s.index >= 0) {
            s.device->control(removeRequest, removeInput(static_cast<uint32_t>(s.index)), nullptr);
            s.device->control(updateRequest, requestInput(nullptr, 0), nullptr);
            logVdisplay("virtual display removed");
        }
        s.device.reset();
    }
    s.index = -1;
}

void addVirtualDisplayWorker(const std::function<void(const std::string&, const std::string&)>& callback) {
    VirtualDisplayState& s = state();
    std::string path = findDevicePath();
    if (path.empty()) {
        callback("installing", installingText);
        std::string error;
        if (!installDriver(error)) {
            logVdisplay(error);
            // Cleared before the report: a request made on hearing "failed" must start a new try.
            s.adding = false;
            callback("failed", error);
            return;
        }
        path = findDevicePath();
    }
    unsigned long code = 0;
    std::unique_ptr<Device> device = openDevice(path, code);
    uint32_t index = 0;
    if (device && (code = device->control(addRequest, requestInput(nullptr, 0), &index)) == 0) {
        device->control(updateRequest, requestInput(nullptr, 0), nullptr);
        {
            std::lock_guard lock(s.mutex);
            s.device = std::move(device);
            s.index = index;
            s.keepAliveRunning = true;
            s.keepAlive = std::thread(keepAliveThread, s.device.get());
            logVdisplay("virtual display added (index " + std::to_string(index) + ")");
            if (!s.wanted) removeVirtualDisplayLocked();
        }
        s.adding = false;
        if (s.wanted) callback("on", onText);
        return;
    }
    const std::string text = "無法加上虛擬螢幕（錯誤 " + std::to_string(code) + "）";
    device.reset();
    logVdisplay(text);
    s.adding = false;
    callback("failed", text);
}

// No exception leaves the worker's thread: it is logged, reported as a failure unless a last report
// ("failed" or "on") was already made, and a later request may try again.
void runAddWorker(const std::function<void(const std::string&, const std::string&)>& callback) {
    VirtualDisplayState& s = state();
    bool reported = false;
    const auto reporting = [&](const std::string& which, const std::string& text) {
        if (which != "installing") reported = true;
        callback(which, text);
    };
    try {
        addVirtualDisplayWorker(reporting);
    } catch (const std::exception& error) {
        logVdisplay(std::string("the add failed: ") + error.what());
        // Every report is made after adding was cleared; a failure before any has not cleared it.
        if (!reported) {
            // A display stored before the failure is not one the viewer heard of.
            {
                std::lock_guard lock(s.mutex);
                removeVirtualDisplayLocked();
            }
            s.adding = false;
            try {
                callback("failed", "無法加上虛擬螢幕（錯誤 31）");
            } catch (const std::exception& again) {
                logVdisplay(std::string("the failure report failed: ") + again.what());
            }
        }
    }
}

} // namespace

void requestVirtualDisplay(
    std::function<void(const std::string& state, const std::string& message)> callback) {
    VirtualDisplayState& s = state();
    s.wanted = true;
    s.lidAtRequest = currentPowerState().lid;
    if (s.adding.exchange(true)) return;
    std::lock_guard lock(s.mutex);
    if (s.device) {
        s.adding = false;
        return;
    }
    try {
        std::thread(runAddWorker, std::move(callback)).detach();
    } catch (const std::system_error& error) {
        logVdisplay(std::string("the add did not start: ") + error.what());
        s.adding = false;
    }
}

bool isVirtualDisplayAdded() {
    VirtualDisplayState& s = state();
    std::lock_guard lock(s.mutex);
    return s.device != nullptr;
}

void removeVirtualDisplay() {
    VirtualDisplayState& s = state();
    s.wanted = false;
    std::lock_guard lock(s.mutex);
    removeVirtualDisplayLocked();
}

bool lidReopenedSinceAdd() {
    return state().lidAtRequest.load() == 0 && currentPowerState().lid == 1;
}

bool isVirtualDisplayDevice(const std::string& deviceName) {
    if (deviceName.rfind(monitorPrefix, 0) != 0) return false;
    XConnection x;
    for (const XMonitor& monitor : queryXMonitors(x))
        if (monitor.name == deviceName) return isLiveMonitor(x, deviceName);
    return false;
}

void removeStaleVirtualDisplays() {
    try {
        if (const int removed = removeStaleMonitors())
            logVdisplay("removed " + std::to_string(removed) +
                        " virtual display(s) left by a host that ended");
    } catch (const std::exception& error) {
        logVdisplay(std::string("stale virtual displays: ") + error.what());
    }
}

void sendVirtualDisplayState(const std::string& state, const std::string& message) {
    sendToViewer({{"t", "vdisplay"}, {"state", state}, {"message", message}});
    if (state == "on") {
        requestCaptureRebuild();
        requestKeyFrame();
    }
}

void logVdisplay(const std::string& text) {
    logLine("[vdisplay] " + text);
}
