/*
 * Runs the two X11 screen grabbers against an Xvfb whose root window holds known pixels, and
 * checks the choice between them, the monitor list and the drawn test pattern. Most grabber cases
 * loop over one table of factories: they paint, build a grabber for a rectangle, call capture()
 * and compare its pixels and status with what was painted. The server has to run before a grabber
 * is built for it, and the screen, pointer and cursor are shared by all turns of a loop, so a turn
 * has to set or restore what the next one relies on. Pictures are BGRA, four bytes a pixel, in
 * rows packed to the grabber's width.
 */
#include <gtest/gtest.h>

// Xlib's macros (None, Bool) come after GoogleTest's headers.
#include "capture/capture.h"
#include "capture/x_cursor.h"
#include "capture/x_paint.h"
#include "support/xvfb.h"

#include <algorithm>
#include <cstring>
#include <functional>

using testsupport::Xvfb;

namespace {

using Factory = std::function<std::unique_ptr<ScreenCapture>(const Rect&)>;

// name is both the label in failure messages and the text that the grabber's name() has to return.
struct GrabberCase {
    const char* name;
    Factory make;
};

// Holds factories rather than grabbers, because a grabber belongs to one rectangle and one server,
// and each test starts its own server.
const GrabberCase grabbers[] = {
    {"X11 SHM", [](const Rect& r) { return makeShmCapture(r); }},
    {"X11", [](const Rect& r) { return std::make_unique<GdiCapture>(r); }},
};

// The pixels of the given area, as far as the grabber's even-rounded size reaches.
void expectPixels(const ScreenCapture& grabber, const std::vector<uint8_t>& screen, int screenWidth) {
    // Goes by the grabber's own size, which can be one pixel less than the rectangle each way. The
    // rectangle's corner shifts the place read in the screen: for a corner at (101, 33) on a 1920
    // wide screen, row 0 starts at pixel 33 * 1920 + 101 = 63461.
    for (int y = 0; y < grabber.height; ++y) {
        const uint8_t* got = grabber.pixels + static_cast<std::size_t>(y) * grabber.width * 4;
        const uint8_t* want =
            &screen[((static_cast<std::size_t>(y) + grabber.rect.top) * screenWidth + grabber.rect.left) * 4];
        // Compares blue, green and red and leaves out the fourth byte. FAIL returns from this
        // function, so a wrong picture logs its first bad pixel instead of millions, while the
        // calling test goes on.
        for (int x = 0; x < grabber.width; ++x)
            for (int c = 0; c < 3; ++c)
                if (got[x * 4 + c] != want[x * 4 + c])
                    FAIL() << grabber.name() << " pixel (" << x << "," << y << ") channel " << c << ": got "
                           << int(got[x * 4 + c]) << " want " << int(want[x * 4 + c]);
    }
}

} // namespace

TEST(Grabbers, ReturnTheScreenPixelsAndReportChanges) {
    Xvfb xvfb("1920x1080x24");
    auto screen = positionPattern(1920, 1080);
    paintRoot(0, 0, 1920, 1080, screen);
    for (const auto& grabberCase : grabbers) {
        SCOPED_TRACE(grabberCase.name);
        auto grabber = grabberCase.make({0, 0, 1920, 1080});
        // A cursor drawn into the picture would differ from the painted pattern.
        grabber->drawCursor = false;
        EXPECT_STREQ(grabber->name(), grabberCase.name);
        ASSERT_EQ(grabber->width, 1920);
        ASSERT_EQ(grabber->height, 1080);
        EXPECT_EQ(grabber->capture(), GrabStatus::ok);
        EXPECT_EQ(grabber->lastError(), 0);
        expectPixels(*grabber, screen, 1920);
        EXPECT_EQ(grabber->capture(), GrabStatus::unchanged) << "a still screen is no new picture";

        auto changed = positionPattern(100, 50, 99);
        paintRoot(300, 200, 100, 50, changed);
        EXPECT_EQ(grabber->capture(), GrabStatus::ok);
        // Puts the patch into the expected picture too, row y of the patch at row 200 + y from
        // column 300. The comparison then covers the whole screen, so a grabber that disturbed
        // pixels around the change would fail as well.
        for (int y = 0; y < 50; ++y)
            std::memcpy(&screen[((200 + y) * 1920 + 300) * 4], &changed[y * 100 * 4], 100 * 4);
        expectPixels(*grabber, screen, 1920);
        // Brings back the first picture for the next grabber. With the patch still on the screen,
        // painting it again would change nothing and capture() would answer unchanged.
        paintRoot(0, 0, 1920, 1080, screen = positionPattern(1920, 1080));
    }
}

TEST(Grabbers, ScreensOf16And30BitsGiveTheirPicture) {
    struct Case {
        const char* screen;
        int tolerance; // what the screen's fewest bits a channel lose
    };
    // A 16 bit screen keeps as few as 5 bits for a channel, which gives steps of 255 / 31, about
    // 8. Screens of 24 and 30 bits hold at least 8 bits a channel and lose nothing.
    const Case cases[] = {{"320x240x16", 8}, {"320x240x30", 0}, {"320x240x24", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen);
        Xvfb xvfb(c.screen);
        auto screen = positionPattern(320, 240, 3);
        // The extremes come through exactly at every depth.
        for (int i = 0; i < 4; ++i) {
            // Makes pixel 0 black and pixel 1 white. White has to come back as 255: filling up 5
            // bits with zeros would give only 248, which the tolerance alone would accept.
            screen[i] = 0;
            screen[4 + i] = 255;
        }
        paintRootAnyDepth(320, 240, screen);
        for (const auto& grabberCase : grabbers) {
            SCOPED_TRACE(grabberCase.name);
            auto grabber = grabberCase.make({0, 0, 320, 240});
            grabber->drawCursor = false;
            ASSERT_EQ(grabber->capture(), GrabStatus::ok) << grabber->failure();
            int worst = 0;
            // Takes the largest difference over the whole picture, skipping each fourth byte,
            // which holds no colour.
            for (std::size_t i = 0; i < screen.size(); ++i)
                if (i % 4 != 3) worst = std::max(worst, std::abs(grabber->pixels[i] - screen[i]));
            EXPECT_LE(worst, c.tolerance);
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(grabber->pixels[i], 0);
                EXPECT_EQ(grabber->pixels[4 + i], 255);
            }
            EXPECT_EQ(grabber->capture(), GrabStatus::unchanged);
        }
        // The automatic choice has to settle on MIT-SHM at each of these depths, not only at the
        // usual 24 bits.
        EXPECT_STREQ(createScreenCapture({0, 0, 320, 240})->name(), "X11 SHM");
    }
}

TEST(Grabbers, XGetImageTakesAnyRectangleRoundedDownToEven) {
    Xvfb xvfb("1920x1080x24");
    auto screen = positionPattern(1920, 1080, 5);
    paintRoot(0, 0, 1920, 1080, screen);
    // 641 x 361 pixels from an odd corner: the size is rounded down to 640 x 360, while the corner
    // stays at (101, 33).
    GdiCapture grabber({101, 33, 101 + 641, 33 + 361});
    grabber.drawCursor = false;
    EXPECT_EQ(grabber.width, 640);
    EXPECT_EQ(grabber.height, 360);
    grabber.capture();
    expectPixels(grabber, screen, 1920);

    // A width of 1 rounds down to 0, which leaves no picture to grab, just like the empty
    // rectangle below.
    EXPECT_THROW(GdiCapture({0, 0, 1, 100}), std::runtime_error);
    EXPECT_THROW(GdiCapture({10, 10, 10, 10}), std::runtime_error);

    // Outside the screen: the grab fails with an X error code, the process and the grabber live on.
    GdiCapture outside({1900, 0, 2000, 100});
    outside.capture();
    // The screen ends at x = 1920 and this rectangle at 2000, so the server refuses the request.
    // The code has to be read after capture(), which reports the failure here.
    EXPECT_NE(outside.lastError(), 0);
}

TEST(Grabbers, DrawTheCursorUnlessTheViewerDoes) {
    Xvfb xvfb("1920x1080x24");
    std::vector<uint8_t> grey(1920 * 1080 * 4, 100);
    paintRoot(0, 0, 1920, 1080, grey);
    for (const auto& grabberCase : grabbers) {
        SCOPED_TRACE(grabberCase.name);
        warpPointer(500, 400);
        auto grabber = grabberCase.make({0, 0, 1920, 1080});
        // Counts the pixels in a 40 x 40 square around (500, 400) whose green is no longer the
        // painted 100. The other pointer position, (900, 700), is far outside it.
        auto differing = [&] {
            int count = 0;
            for (int y = 380; y < 420; ++y)
                for (int x = 480; x < 520; ++x)
                    count += grabber->pixels[(y * 1920 + x) * 4 + 1] != 100;
            return count;
        };
        grabber->drawCursor = true;
        grabber->capture();
        // A lower bound instead of an exact count, since the size and shape of the default cursor
        // aren't fixed by this test.
        EXPECT_GT(differing(), 10) << "the cursor is in the picture";
        EXPECT_EQ(grabber->capture(), GrabStatus::unchanged);
        warpPointer(900, 700);
        EXPECT_EQ(grabber->capture(), GrabStatus::ok) << "a moved cursor is a new picture";
        EXPECT_EQ(differing(), 0) << "the old cursor is gone";
        grabber->drawCursor = false;
        // A picture without the cursor first, so that moving the pointer back into the counted
        // square afterwards must leave no trace in it.
        grabber->capture();
        warpPointer(500, 400);
        grabber->capture();
        EXPECT_EQ(differing(), 0);
        warpPointer(900, 700);
    }
}

TEST(Grabbers, ACursorOfAnotherShapeUnderAStillPointerIsDrawn) {
    Xvfb xvfb("1280x720x24");
    std::vector<uint8_t> grey(1280 * 720 * 4, 100);
    paintRoot(0, 0, 1280, 720, grey);
    CursorSetter setter;
    // Two cursors of equal size that differ only in colour, so neither the pointer's position nor
    // the cursor's size gives the change away.
    const Cursor red = setter.solid(12, 12, 0xFFFF0000u), green = setter.solid(12, 12, 0xFF00FF00u);
    for (const auto& grabberCase : grabbers) {
        SCOPED_TRACE(grabberCase.name);
        warpPointer(300, 200);
        setter.show(red);
        auto grabber = grabberCase.make({0, 0, 1280, 720});
        // Reads (305, 205), which a 12 x 12 cursor shown at (300, 200) covers.
        auto under = [&] {
            const uint8_t* p = grabber->pixels + (205 * 1280 + 305) * 4;
            return std::vector<int>{p[0], p[1], p[2]};
        };
        grabber->drawCursor = true;
        grabber->capture();
        EXPECT_EQ(under(), (std::vector<int>{0, 0, 255}));
        EXPECT_EQ(grabber->capture(), GrabStatus::unchanged);
        setter.show(green);
        EXPECT_EQ(grabber->capture(), GrabStatus::ok) << "another cursor is a new picture";
        EXPECT_EQ(under(), (std::vector<int>{0, 255, 0}));
        // Changed while the viewer drew the cursor itself: the new one once drawing resumes.
        grabber->drawCursor = false;
        // Taken with the cursor left out, before and after the switch to red, so that a grabber
        // still holding the green image would show it once drawing resumes.
        grabber->capture();
        setter.show(red);
        grabber->capture();
        grabber->drawCursor = true;
        grabber->capture();
        EXPECT_EQ(under(), (std::vector<int>{0, 0, 255}));
        warpPointer(600, 400);
        EXPECT_EQ(grabber->capture(), GrabStatus::ok);
        // With the pointer gone, the painted grey has to be back where the cursor was.
        EXPECT_EQ(under(), (std::vector<int>{100, 100, 100}));
    }
}

TEST(Grabbers, ACursorWhoseOwnerHasEndedIsDrawnWhereThePointerIs) {
    Xvfb xvfb("1280x720x24");
    std::vector<uint8_t> grey(1280 * 720 * 4, 100);
    paintRoot(0, 0, 1280, 720, grey);
    CursorFiles files;
    const std::string square = files.solid(12, 12);
    for (const auto& grabberCase : grabbers) {
        SCOPED_TRACE(grabberCase.name);
        warpPointer(300, 200);
        // The grabber connects before the setter (xsetroot), which ends at once.
        auto grabber = grabberCase.make({0, 0, 1280, 720});
        grabber->drawCursor = true;
        grabber->capture();
        auto at = [&](int x, int y) {
            const uint8_t* p = grabber->pixels + (y * 1280 + x) * 4;
            return std::vector<int>{p[0], p[1], p[2]};
        };
        // The file serves as shape and mask, so the square appears in the -fg colour: red, which
        // is 0, 0, 255 in BGRA order.
        ASSERT_EQ(xvfb.run({"xsetroot", "-cursor", square, square, "-fg", "red", "-bg", "blue"}), 0);
        EXPECT_EQ(grabber->capture(), GrabStatus::ok) << "another cursor is a new picture";
        EXPECT_EQ(at(305, 205), (std::vector<int>{0, 0, 255}));
        warpPointer(600, 400);
        EXPECT_EQ(grabber->capture(), GrabStatus::ok) << "a moved cursor is a new picture";
        // The pointer moved by (300, 200), so the sampled point moves from (305, 205) to (605,
        // 405), and the old place has to be grey again.
        EXPECT_EQ(at(605, 405), (std::vector<int>{0, 0, 255})) << "drawn where the pointer is";
        EXPECT_EQ(at(305, 205), (std::vector<int>{100, 100, 100}));
        // Now only the cursor changes while the pointer rests at (600, 400); its owner is again
        // gone before the grab.
        ASSERT_EQ(xvfb.run({"xsetroot", "-cursor", square, square, "-fg", "#00ff00", "-bg", "blue"}), 0);
        EXPECT_EQ(grabber->capture(), GrabStatus::ok);
        EXPECT_EQ(at(605, 405), (std::vector<int>{0, 255, 0}));
        EXPECT_EQ(grabber->capture(), GrabStatus::unchanged);
        warpPointer(900, 600);
    }
}

TEST(Grabbers, ChoiceFollowsTheEnvironmentAndTheRectangleRule) {
    Xvfb xvfb("1920x1080x24");
    // A value inherited from the environment of the test run would decide the first choices below.
    unsetenv("TOVREX_CAPTURE");
    EXPECT_STREQ(createScreenCapture({0, 0, 1920, 1080})->name(), "X11 SHM");
    // Not one whole monitor: like desktop duplication, MIT-SHM does not serve it.
    EXPECT_STREQ(createScreenCapture({0, 0, 800, 600})->name(), "X11");
    // Mixed case on purpose: the value has to be matched without regard to case, and it wins even
    // for a whole monitor.
    setenv("TOVREX_CAPTURE", "GdI", 1);
    EXPECT_STREQ(createScreenCapture({0, 0, 1920, 1080})->name(), "X11");
    setenv("TOVREX_CAPTURE", "gdi-but-too-long", 1); // 16 characters: counts as unset
    EXPECT_STREQ(createScreenCapture({0, 0, 1920, 1080})->name(), "X11 SHM");
    unsetenv("TOVREX_CAPTURE");
}

TEST(Monitors, PrimaryFirstThenByLeftEdge) {
    Xvfb xvfb("3000x1000x24");
    // The geometry reads as pixels/millimetres for the width, then for the height, then the
    // offset. The monitors are made in the order right, left, middle, so the expected list can't
    // come from the order of creation. The star before middle marks it as primary for xrandr and
    // isn't part of the name.
    ASSERT_EQ(xvfb.run({"xrandr", "--setmonitor", "right", "1000/250x1000/250+2000+0", "none"}), 0);
    ASSERT_EQ(xvfb.run({"xrandr", "--setmonitor", "left", "1000/250x1000/250+0+0", "screen"}), 0);
    ASSERT_EQ(xvfb.run({"xrandr", "--setmonitor", "*middle", "1000/250x1000/250+1000+0", "none"}), 0);
    auto monitors = listMonitors();
    std::vector<std::string> names;
    for (const auto& monitor : monitors)
        names.push_back(monitor.deviceName);
    ASSERT_GE(monitors.size(), 3u);
    EXPECT_EQ(names[0], "middle");
    EXPECT_TRUE(monitors[0].primary);
    EXPECT_EQ(monitors[0].rect, (Rect{1000, 0, 2000, 1000}));
    // Starts at 2 because the primary stands first whatever its position: here it begins at x =
    // 1000, to the right of left at 0.
    for (std::size_t i = 2; i < monitors.size(); ++i)
        EXPECT_LE(monitors[i - 1].rect.left, monitors[i].rect.left);
    auto at = [&](const std::string& name) {
        // A name that isn't in the list gives names.size(), one past the last index.
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    EXPECT_LT(at("left"), at("right"));

    const Rect whole{0, 0, 3000, 1000};
    EXPECT_EQ(monitorRect(-1), whole);
    // The first index past the end gives the whole screen, as -1 does.
    EXPECT_EQ(monitorRect(static_cast<int>(monitors.size())), whole);
    EXPECT_EQ(monitorRect(0), monitors[0].rect);
    // The whole screen spans monitors: XGetImage, and no back-off for MIT-SHM on a monitor afterwards.
    EXPECT_STREQ(createScreenCapture(whole)->name(), "X11");
    EXPECT_STREQ(createScreenCapture(monitorRect(0))->name(), "X11 SHM");
}

// Xvfb names no primary output: the leftmost monitor stands in for it, never one of our virtual ones.
TEST(Monitors, WithoutAPrimaryTheFirstRealMonitorIsPrimary) {
    {
        Xvfb xvfb("1024x768x24");
        const auto monitors = listMonitors();
        ASSERT_EQ(monitors.size(), 1u);
        EXPECT_TRUE(monitors[0].primary);
        EXPECT_EQ(monitors[0].rect, (Rect{0, 0, 1024, 768}));
    }
    Xvfb xvfb("3000x1000x24");
    // The virtual monitor has the leftmost place at x = 0, so taking the leftmost of all would
    // choose it. The first real one is middle at x = 1000.
    ASSERT_EQ(xvfb.run({"xrandr", "--setmonitor", "TOVREX-VD-0", "1000/250x1000/250+0+0", "screen"}), 0);
    ASSERT_EQ(xvfb.run({"xrandr", "--setmonitor", "right", "1000/250x1000/250+2000+0", "none"}), 0);
    ASSERT_EQ(xvfb.run({"xrandr", "--setmonitor", "middle", "1000/250x1000/250+1000+0", "none"}), 0);
    const auto monitors = listMonitors();
    ASSERT_EQ(monitors.size(), 3u);
    EXPECT_EQ(monitors[0].deviceName, "middle");
    EXPECT_TRUE(monitors[0].primary);
    // There is exactly one primary, and it is at the front.
    for (std::size_t i = 1; i < monitors.size(); ++i)
        EXPECT_FALSE(monitors[i].primary) << monitors[i].deviceName;
    // Behind the primary the order is by left edge again, virtual monitors included: 0 comes
    // before right's 2000.
    EXPECT_EQ(monitors[1].deviceName, "TOVREX-VD-0");
}

TEST(TestPattern, BarsAndBouncingSquare) {
    GdiCapture surface({0, 0, 640, 480}); // a surface only: no display needed
    auto pixel = [&](int x, int y) {
        const uint8_t* p = surface.pixels + (y * 640 + x) * 4;
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    // Picture 0 has eight bars, each 640 / 8 = 80 pixels wide, from white on the left to black at
    // x = 560. The grey square covers x 280 to 359 and y 0 to 79, and its fourth byte is 128 too,
    // unlike the bars' 255.
    drawTestPattern(surface, 0);
    EXPECT_EQ(pixel(0, 479), (std::vector<int>{255, 255, 255, 255}));
    EXPECT_EQ(pixel(79, 300), (std::vector<int>{255, 255, 255, 255}));
    EXPECT_EQ(pixel(80, 300), (std::vector<int>{0, 255, 255, 255}));
    EXPECT_EQ(pixel(560, 300), (std::vector<int>{0, 0, 0, 255}));
    EXPECT_EQ(pixel(280, 0), (std::vector<int>{128, 128, 128, 128}));
    EXPECT_EQ(pixel(359, 79), (std::vector<int>{128, 128, 128, 128}));
    EXPECT_EQ(pixel(360, 79), (std::vector<int>{255, 0, 255, 255}));
    EXPECT_EQ(pixel(280, 80), (std::vector<int>{0, 255, 0, 255}));
    // One picture later the bars are 8 pixels further left, so white ends at 71 instead of 79, and
    // the square is 6 pixels lower, which uncovers the green bar in rows 0 to 5.
    drawTestPattern(surface, 1);
    EXPECT_EQ(pixel(71, 300), (std::vector<int>{255, 255, 255, 255}));
    EXPECT_EQ(pixel(72, 300), (std::vector<int>{0, 255, 255, 255}));
    EXPECT_EQ(pixel(280, 5), (std::vector<int>{0, 255, 0, 255}));
    EXPECT_EQ(pixel(280, 6), (std::vector<int>{128, 128, 128, 128}));

    // Weeks of pictures: the 64-bit counter gives the picture of the same phase (period 400 here).
    std::vector<uint8_t> early(surface.pixels, surface.pixels + 640 * 480 * 4);
    drawTestPattern(surface, 7);
    early.assign(surface.pixels, surface.pixels + 640 * 480 * 4);
    // A multiple of 400 plus 7 is in the same phase as picture 7. The bars repeat after 640 / 8 =
    // 80 pictures, and 400 is a multiple of that. The count is about 20 million million, far
    // beyond 32 bits, so a counter cut short on the way would show another picture.
    drawTestPattern(surface, 400LL * 50000000000LL + 7);
    EXPECT_EQ(0, std::memcmp(early.data(), surface.pixels, early.size()));
}

TEST(Grabbers, TheXServerGoingAwayEndsNoProcess) {
    // Held by pointer and stopped by hand, so that the grabbers outlive their server.
    auto xvfb = std::make_unique<Xvfb>("1920x1080x24");
    auto shm = makeShmCapture({0, 0, 1920, 1080});
    GdiCapture plain({0, 0, 640, 480});
    EXPECT_EQ(shm->capture(), GrabStatus::ok);
    plain.capture();
    xvfb->stop();
    EXPECT_EQ(shm->capture(), GrabStatus::rebuild);
    EXPECT_EQ(plain.capture(), GrabStatus::rebuild);
    // The answer stays the same on a second try: a grabber doesn't recover by itself and has to be
    // built anew.
    EXPECT_EQ(shm->capture(), GrabStatus::rebuild);
    // Releasing a grabber whose server is gone must not end the process either.
    shm.reset();
    setenv("DISPLAY", testsupport::deadDisplay, 1);
    EXPECT_TRUE(listMonitors().empty());
    EXPECT_EQ(monitorRect(0), Rect{});
    // An empty rectangle throws, but a missing server doesn't: the grabber below is still built,
    // and its capture() asks for a rebuild.
    EXPECT_THROW(createScreenCapture({0, 0, 0, 0}), std::runtime_error);
    auto fallback = createScreenCapture({0, 0, 640, 480});
    EXPECT_EQ(fallback->capture(), GrabStatus::rebuild);
}

namespace {
// Global, because Xlib's error handler is a plain function pointer that can carry no state.
int foreignErrors = 0;
// Xlib ignores the returned value.
int countForeign(Display*, XErrorEvent*) {
    ++foreignErrors;
    return 0;
}
} // namespace

TEST(Grabbers, ErrorHandlersOfOthersKeepTheirOwnConnections) {
    Xvfb xvfb("1920x1080x24");
    // Grabs once before the foreign handler is installed, so that the grabbers have already set up
    // their own error handling when it is replaced. Xlib keeps a single handler for the whole
    // process.
    GdiCapture first({0, 0, 64, 64});
    first.capture();
    // Another part of the process (a toolkit) installs its handler afterwards.
    XSetErrorHandler(countForeign);
    GdiCapture outside({1900, 0, 2000, 100});
    outside.capture();
    EXPECT_NE(outside.lastError(), 0);
    EXPECT_EQ(foreignErrors, 0) << "our errors stay ours";

    Display* own = XOpenDisplay(nullptr);
    // Reaches to x = 2100 on a 1920 wide screen, so the server refuses it with one error and
    // XGetImage returns null.
    XImage* none = XGetImage(own, DefaultRootWindow(own), 1900, 0, 200, 10, AllPlanes, ZPixmap);
    EXPECT_EQ(none, nullptr);
    // Waits until the server has handled everything sent on this connection, so that no error is
    // still on its way when the count is checked.
    XSync(own, False);
    EXPECT_EQ(foreignErrors, 1) << "theirs reach their handler";
    XCloseDisplay(own);
}

TEST(Grabbers, SeeWhatAClientWindowDraws) {
    Xvfb xvfb("1920x1080x24");
    paintRoot(0, 0, 1920, 1080, std::vector<uint8_t>(1920 * 1080 * 4, 0));
    Display* d = XOpenDisplay(nullptr);
    XSetWindowAttributes attributes{};
    // Keeps a window manager, if there were one, from moving or decorating the window, so it stays
    // at (100, 100).
    attributes.override_redirect = True;
    attributes.background_pixel = 0x00FF8040;
    Window window = XCreateWindow(d, DefaultRootWindow(d), 100, 100, 300, 200, 0, CopyFromParent, InputOutput,
                                  CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    for (const auto& grabberCase : grabbers) {
        SCOPED_TRACE(grabberCase.name);
        auto grabber = grabberCase.make({0, 0, 1920, 1080});
        grabber->drawCursor = false;
        grabber->capture();
        // Shows that the picture is still before the window is mapped, so an ok in the loop below
        // comes from the window.
        EXPECT_EQ(grabber->capture(), GrabStatus::unchanged);
        XMapWindow(d, window);
        XSync(d, False);
        bool changed = false;
        // Tries up to 50 times with 10 ms between, about half a second in all, and stops at the
        // first change.
        for (int i = 0; i < 50 && !changed; ++i) { // the server paints the background on its own time
            changed = grabber->capture() == GrabStatus::ok;
            if (!changed) usleep(10000);
        }
        EXPECT_TRUE(changed);
        // (200, 200) lies inside the window, which covers x 100 to 399 and y 100 to 299. The
        // background 0xFF8040 reads as 0x40, 0x80, 0xFF in BGRA order.
        const uint8_t* p = grabber->pixels + (200 * 1920 + 200) * 4;
        EXPECT_EQ(int(p[0]), 0x40);
        EXPECT_EQ(int(p[1]), 0x80);
        EXPECT_EQ(int(p[2]), 0xFF);
        // Takes the window away again and waits for the server, so that the next grabber also
        // starts from the black screen and sees the window appear.
        XUnmapWindow(d, window);
        XSync(d, False);
    }
    XCloseDisplay(d);
}
