#include <gtest/gtest.h>

// Xlib's macros (None, Bool) come after GoogleTest's headers.
#include "capture/capture.h"
#include "capture/picture_wait.h"
#include "capture/x_paint.h"
#include "session/session.h"
#include "signal/signal.h"
#include "support/log_recorder.h"
#include "support/xvfb.h"
#include "video/video.h"

#include <chrono>
#include <optional>
#include <thread>

using namespace std::chrono_literals;

using testsupport::Xvfb;

namespace {

uint64_t sequenceNow() {
    return newestPictureSequence();
}

std::string grabberName() {
    return streamStatsSnapshot().grabber;
}

// A current viewer on the relay, so that the capture runs.
void startViewer() {
    startSession(std::make_shared<Session>(), "test");
}

} // namespace

TEST(CaptureThread, FollowsTheSelectedMonitorAndItsChanges) {
    Xvfb xvfb("3000x1000x24");
    ASSERT_EQ(xvfb.run({"xrandr", "--setmonitor", "left", "1000/250x1000/250+0+0", "screen"}), 0);
    ASSERT_EQ(xvfb.run({"xrandr", "--setmonitor", "right", "2000/500x1000/250+1000+0", "none"}), 0);
    auto screen = positionPattern(3000, 1000);
    paintRoot(0, 0, 3000, 1000, screen);

    hostRunning = true;
    Options options;
    options.fps = 30;
    startViewer();
    selectMonitor(0);
    std::thread capture(captureThread, &options);

    auto first = waitForPicture(1000, 1000, 0, 5s);
    ASSERT_TRUE(first) << "monitor 0 first";
    EXPECT_EQ(grabberName(), "X11 SHM");
    EXPECT_EQ(first->stride, 4000);
    EXPECT_EQ(first->pixels[(10 * 1000 + 20) * 4], screen[(10 * 3000 + 20) * 4]);

    // The viewer picks monitor 1: rebuilt at once.
    // Each wait counts from before its step: the picture may be published before the step returns.
    uint64_t before = sequenceNow();
    selectMonitor(1);
    EXPECT_TRUE(waitForPicture(2000, 1000, before, 2s));

    // A stale index: the whole screen, which no MIT-SHM grabber serves.
    before = sequenceNow();
    selectMonitor(7);
    EXPECT_TRUE(waitForPicture(3000, 1000, before, 2s));
    EXPECT_EQ(grabberName(), "X11");

    // The monitor itself changes size: the periodic check (every 3 s) rebuilds without being asked.
    before = sequenceNow();
    selectMonitor(1);
    ASSERT_TRUE(waitForPicture(2000, 1000, before, 2s));
    before = sequenceNow();
    ASSERT_EQ(xvfb.run({"xrandr", "--delmonitor", "right"}), 0);
    ASSERT_EQ(xvfb.run({"xrandr", "--setmonitor", "right", "1600/400x800/200+1000+0", "none"}), 0);
    paintRoot(1000, 0, 100, 100, positionPattern(100, 100, 3)); // a change, so a picture is published
    EXPECT_TRUE(waitForPicture(1600, 800, before, 6s));

    // The selected monitor vanishes: its index is stale now, so the whole screen is grabbed.
    before = sequenceNow();
    ASSERT_EQ(xvfb.run({"xrandr", "--delmonitor", "right"}), 0);
    paintRoot(1000, 0, 100, 100, positionPattern(100, 100, 5));
    EXPECT_TRUE(waitForPicture(3000, 1000, before, 6s));

    // Nobody to stream to: no more pictures.
    closeSession();
    std::this_thread::sleep_for(200ms);
    uint64_t idle = sequenceNow();
    paintRoot(1000, 0, 100, 100, positionPattern(100, 100, 4));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sequenceNow(), idle);

    hostRunning = false;
    capture.join();
}

TEST(CaptureThread, NoDisplayEndsNothing) {
    // No X server at all: the rounds fail, are logged once and go on.
    unsetenv("DISPLAY");
    hostRunning = true; // each case runs in a process of its own under CTest
    const uint64_t before = sequenceNow();
    Options options;
    options.fps = 60;
    startViewer();
    testsupport::LogRecorder recorder;
    std::thread capture(captureThread, &options);
    std::this_thread::sleep_for(700ms);
    hostRunning = false;
    capture.join();
    std::string log = recorder.text();
    EXPECT_EQ(sequenceNow(), before);
    auto first = log.find("- restarting capture");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("- restarting capture", first + 1), std::string::npos) << "logged once: " << log;
}
