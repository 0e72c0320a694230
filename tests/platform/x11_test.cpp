// The X11 layer against a real Xvfb: our handlers keep the process alive and the monitor query.
#include <gtest/gtest.h>

// Xlib's macros (None, Bool) come after GoogleTest's headers.
#include "platform/x11.h"
#include "support/xvfb.h"

#include <cstdlib>
#include <thread>

using testsupport::Xvfb;

// Checks that X failures come back as values instead of ending the process, and that monitors are
// reported correctly. Apart from the first test, each starts its own Xvfb before the connection,
// which opens the display as it is constructed.
TEST(X11Layer, NoServerGivesAnEmptyConnection) {
    setenv("DISPLAY", testsupport::deadDisplay, 1);
    XConnection x;
    EXPECT_FALSE(x);
    EXPECT_TRUE(queryXMonitors(x).empty());
}

TEST(X11Layer, ABadRequestIsRecordedOnTheThreadThatMadeIt) {
    Xvfb xvfb("320x240x24");
    XConnection x;
    ASSERT_TRUE(x);
    takeXError();
    XMapWindow(x.display, 0x1FFFFF); // no such window
    // Xlib buffers requests and errors arrive later; the sync sends the request and waits until
    // its error has been handled.
    XSync(x.display, False);
    int otherThread = -1;
    std::thread([&] { otherThread = takeXError(); }).join();
    EXPECT_EQ(otherThread, 0);
    EXPECT_EQ(takeXError(), BadWindow);
    // Taking an error also clears it, so the second call returns 0.
    EXPECT_EQ(takeXError(), 0);
    EXPECT_FALSE(x.lost);
}

TEST(X11Layer, TheServerGoingAwayIsReportedOnceAndEndsNothing) {
    Xvfb xvfb("320x240x24");
    int losses = 0;
    {
        // The inner scope destroys the connection before losses is checked, so a report from its
        // destructor would be counted too.
        XConnection x([&] { ++losses; });
        ASSERT_TRUE(x);
        xvfb.stop();
        XSync(x.display, False);
        EXPECT_TRUE(x.lost);
        XSync(x.display, False);
        EXPECT_TRUE(queryXMonitors(x).empty());
    }
    EXPECT_EQ(losses, 1);
}

TEST(X11Layer, MonitorsComeInTheServersOrderWithNamesAndThePrimary) {
    Xvfb xvfb("2000x1000x24");
    // Reads as 1000 pixels over 250 mm each way, placed at x = 1000; the asterisk below marks the
    // primary.
    ASSERT_EQ(xvfb.run({"xrandr", "--setmonitor", "right", "1000/250x1000/250+1000+0", "none"}), 0);
    ASSERT_EQ(xvfb.run({"xrandr", "--setmonitor", "*left", "1000/250x1000/250+0+0", "screen"}), 0);
    XConnection x;
    ASSERT_TRUE(x);
    auto monitors = queryXMonitors(x);
    ASSERT_EQ(monitors.size(), 2u);
    int primaries = 0;
    for (const XMonitor& m : monitors) {
        primaries += m.primary;
        EXPECT_EQ(m.bottom - m.top, 1000);
        EXPECT_EQ(m.right - m.left, 1000);
        EXPECT_EQ(m.left, m.name == "left" ? 0 : 1000) << m.name;
        EXPECT_EQ(m.primary, m.name == "left") << m.name;
    }
    EXPECT_EQ(primaries, 1);
}
