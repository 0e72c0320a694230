// Grabs the selected monitor at the configured rate into the frame slot while a viewer can take video.
#include "app/log.h"
#include "app/running.h"
#include "capture/capture.h"
#include "capture/viewer_link.h"
#include "input/input.h"
#include "platform/platform.h"
#include "vdisplay/vdisplay.h"
#include "video/video.h"

#include <chrono>
#include <optional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Outlives every capture thread: the same failure is logged once until another was logged.
std::string lastExceptionLogged;
std::mutex lastExceptionMutex;

// Sparse grid: every 24th pixel from (8, 8); bright when blue + green + red > 30.
bool pictureIsBlack(const ScreenCapture& grabber) {
    if (grabber.height <= 8 || !grabber.pixels) return true;
    for (int y = 8; y < grabber.height; y += 24)
        for (int x = 8; x < grabber.width; x += 24) {
            const uint8_t* p = grabber.pixels + (static_cast<std::size_t>(y) * grabber.width + x) * 4;
            if (p[0] + p[1] + p[2] > 30) return false;
        }
    return true;
}

class CaptureLoop {
public:
    explicit CaptureLoop(const Options& options)
        : interval(std::chrono::microseconds(1000000 / std::max(1, options.fps))),
          testPattern(options.testPattern), lastPeriodicCheck(Clock::now()),
          lastBlackCheck(lastPeriodicCheck) {}

    void round() {
        const auto t0 = Clock::now();
        viewer = currentStreamViewer();
        if (!viewer || !viewer->takesVideo()) {
            viewer.reset();
            blackSince.reset();
            if (grabber) grabber->idle();
            idleCursorShapeReporter();
            std::this_thread::sleep_until(Clock::now() + milliseconds(50));
            return;
        }
        try {
            step(t0);
        } catch (const std::exception& error) {
            restart(error.what());
        }
        std::this_thread::sleep_until(t0 + interval);
    }

private:
    void restart(const std::string& why) {
        {
            std::lock_guard lock(lastExceptionMutex);
            if (lastExceptionLogged != why) {
                lastExceptionLogged = why;
                logLine("[capture] " + why + " - restarting capture");
            }
        }
        grabber.reset();
        std::this_thread::sleep_for(milliseconds(100));
    }

    void step(Clock::time_point t0) {
        if (followInputDesktop()) grabber.reset();
        if (takeCaptureRebuildRequest()) grabber.reset();
        periodicChecks();
        if (!grabber) build();
        const bool cursorLocal = cursorIsLocal();
        grabber->drawCursor = !cursorLocal;
        if (cursorLocal) {
            const bool force = takeCursorSettingChange();
            nlohmann::json message = makeCursorShapeMessage(force);
            if (!message.is_null()) viewer->sendMessage(message);
        } else {
            idleCursorShapeReporter();
        }
        bool changed = true;
        if (testPattern) {
            drawTestPattern(*grabber, patternCounter++);
        } else {
            const GrabStatus status = grabber->capture();
            if (status == GrabStatus::rebuild) {
                restart(grabber->failure());
                return;
            }
            changed = status == GrabStatus::ok;
            const int error = grabber->lastError();
            if (error != lastLoggedError) {
                if (error != 0)
                    logLine(std::string("[capture] ") + grabber->name() + " failed, error " +
                            std::to_string(static_cast<unsigned>(error)) +
                            " (locked screen or minimised/disconnected Remote " + "Desktop?)");
                else
                    logLine("[capture] screen capture OK");
                lastLoggedError = error;
            }
        }
        publish(t0, changed);
        if (!testPattern) blackCheck();
    }

    void periodicChecks() {
        const auto now = Clock::now();
        if (!grabber || now - lastPeriodicCheck <= std::chrono::seconds(3)) return;
        lastPeriodicCheck = now;
        if (isVirtualDisplayAdded() && lidReopenedSinceAdd()) {
            logLine("[capture] the lid is open again (" + describePowerState() +
                    "): removing the virtual display");
            removeVirtualDisplay();
            moveCaptureTo(0);
            viewer->sendMessage(
                {{"t", "vdisplay"}, {"state", "off"}, {"message", "這台電腦的上蓋已打開，已移除虛擬螢幕"}});
        }
        if (isVirtualDisplayAdded()) {
            auto monitors = listMonitors();
            const int selected = selectedMonitorIndex();
            const bool onVirtual = selected >= 0 && static_cast<std::size_t>(selected) < monitors.size() &&
                                   isVirtualDisplayDevice(monitors[selected].deviceName);
            if (!onVirtual)
                for (std::size_t i = 0; i < monitors.size(); ++i)
                    if (isVirtualDisplayDevice(monitors[i].deviceName)) {
                        moveCaptureTo(static_cast<int>(i));
                        break;
                    }
        }
        if (!(monitorRect(selectedMonitorIndex()) == grabber->rect)) {
            grabber.reset();
            viewer->sendMonitors();
        }
    }

    void build() {
        const Rect rect = monitorRect(selectedMonitorIndex());
        if (testPattern)
            grabber = std::make_unique<GdiCapture>(rect);
        else
            grabber = createScreenCapture(rect);
        setInputRect(grabber->rect.left, grabber->rect.top, grabber->rect.width(), grabber->rect.height());
        if (grabber->name() != lastName) {
            lastName = grabber->name();
            logLine("[capture] using " + lastName);
            updateStreamStats([&](StreamStats& stats) { stats.grabber = lastName; });
        }
    }

    void publish(Clock::time_point t0, bool changed) {
        publishPicture(*grabber, changed,
                       std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }

    void blackCheck() {
        const auto now = Clock::now();
        if (now - lastBlackCheck <= milliseconds(500)) return;
        lastBlackCheck = now;
        if (!pictureIsBlack(*grabber)) {
            blackSince.reset();
            return;
        }
        if (!blackSince) {
            blackSince = now;
            return;
        }
        if (now - *blackSince > std::chrono::seconds(3) && !virtualDisplayRequestPending()) {
            if (noUsableScreen()) {
                setVirtualDisplayRequested();
                logLine("[capture] the picture stays black and the screen is off (" + describePowerState() +
                        "): adding a virtual display");
                requestVirtualDisplay(sendVirtualDisplayState);
            } else {
                if (!blackLineLogged)
                    logLine("[capture] the picture stays black but the screen is on (" +
                            describePowerState() + "): no virtual display");
                blackLineLogged = true;
                blackSince = now;
            }
        }
    }

    const std::chrono::microseconds interval;
    const bool testPattern;
    std::unique_ptr<ScreenCapture> grabber;
    int64_t patternCounter = 0;
    int lastLoggedError = -1;
    Clock::time_point lastPeriodicCheck, lastBlackCheck;
    std::optional<Clock::time_point> blackSince;
    bool blackLineLogged = false;
    std::string lastName;
    std::shared_ptr<StreamViewer> viewer; // the session this round serves
};

} // namespace

using std::chrono::milliseconds;

void captureThread(const Options* options) {
    try {
        noUsableScreen(); // starts the power watch early
        removeStaleVirtualDisplays();
        CaptureLoop loop(*options);
        while (hostRunning.load()) {
            try {
                loop.round();
            } catch (const std::exception& error) {
                logLine(std::string("[capture] ") + error.what());
                std::this_thread::sleep_for(milliseconds(100));
            }
        }
    } catch (const std::exception& error) {
        logLine(std::string("[capture] ") + error.what());
    }
}
