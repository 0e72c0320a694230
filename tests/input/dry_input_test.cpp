// "--dry-input": every event is logged and none injected; the screen's metrics are still read.
// Each test wants an injector that has never opened a connection: ctest runs each in its own process.
#include "input/input.h"
#include "input/log_lines.h"
#include "input/x_test_display.h"

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>

TEST(DryInput, LogsEveryEventOpensNoXTestAndInjectsNothing) {
    XTestDisplay display;
    ASSERT_TRUE(display.start(1280, 720));
    setDryInput(true);
    LogLines log;
    for (const char* message : {R"({"t":"mm","x":0.5,"y":0.5})", R"({"t":"mm","x":1,"y":0})",
                                R"({"t":"kd","k":65})", R"({"t":"md","b":2})", R"({"t":"txt","s":"x"})"})
        handleInputMessage(message);
    ASSERT_TRUE(log.waitFor("[input] text \"x\" (1 UTF-16 units)"));
    releaseHeldInput();
    // The metrics come from the display: 1280 x 720.
    for (const char* line : {"[input] mouse flags=0xc001 x=32768 y=32768 data=0",
                             "[input] mouse flags=0xc001 x=65535 y=0 data=0", "[input] key down 65",
                             "[input] mouse flags=0x8 x=0 y=0 data=0", "[input] key up 65",
                             "[input] mouse flags=0x10 x=0 y=0 data=0"})
        EXPECT_TRUE(log.has(line)) << line;
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("XTest"), std::string::npos) << line;

    // A key of our own through XTest: whatever the injector had sent would arrive before it.
    Display* probe = XOpenDisplay(nullptr);
    ASSERT_NE(probe, nullptr);
    XTestFakeKeyEvent(probe, XKeysymToKeycode(probe, XK_F12), True, CurrentTime);
    XTestFakeKeyEvent(probe, XKeysymToKeycode(probe, XK_F12), False, CurrentTime);
    XSync(probe, False);
    std::string first;
    ASSERT_TRUE(display.nextEvent(first));
    EXPECT_EQ(parseRecordedEvent(first).name, "F12") << first;
    XCloseDisplay(probe);
}

TEST(DryInput, WithoutADisplayMovesStayInsideTheAbsoluteRange) {
    unsetenv("DISPLAY");
    setDryInput(true);
    LogLines log;
    handleInputMessage(R"({"t":"mm","x":0.5,"y":0.5})");
    handleInputMessage(R"({"t":"mm","x":1,"y":1})");
    handleInputMessage(R"({"t":"txt","s":"end"})");
    ASSERT_TRUE(log.waitFor("[input] text \"end\" (3 UTF-16 units)"));
    int moves = 0;
    for (const std::string& line : log.lines())
        if (line.rfind("[input] mouse flags=0xc001", 0) == 0) {
            ++moves;
            EXPECT_EQ(line, "[input] mouse flags=0xc001 x=0 y=0 data=0");
        }
    EXPECT_EQ(moves, 2);
    EXPECT_TRUE(log.has("[input] cannot open the display (DISPLAY not set)"));
}
