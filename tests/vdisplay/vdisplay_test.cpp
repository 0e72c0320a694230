#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/temp_env.h"
#include "support/log_recorder.h"
#include "vdisplay/growable_screen.h"
#include "vdisplay/internal.h"
#include "vdisplay/reports.h"
#include "vdisplay/vdisplay.h"

#include <X11/extensions/XTest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using namespace vdisplay;
using testsupport::GrowableScreen;
using testsupport::Reports;

namespace {

// A device look-up that holds the add worker until released.
class HeldFinder {
public:
    HeldFinder() {
        setDeviceFinder([this] {
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            return std::string(std::getenv("DISPLAY"));
        });
    }
    ~HeldFinder() {
        release();
        setDeviceFinder(nullptr);
    }
    void waitEntered() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
};

void writeLid(const std::string& state) {
    const std::string folder = rootPrefix() + "/proc/acpi/button/lid/LID0";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/state") << "state:      " << state << "\n";
}

const char* const onText = "這台電腦的螢幕是關閉的（例如筆電上蓋闔上），已加上虛擬螢幕";
const char* const installingText = "正在安裝虛擬螢幕驅動（第一次使用，約 10-30 秒）…";

} // namespace

TEST(VirtualDisplayRequests, RemoveCarriesTheIndexAsSixteenBitBigEndian) {
    struct Case {
        uint32_t index;
        uint8_t high, low;
    };
    for (const Case& c : {Case{258, 0x01, 0x02}, Case{0, 0, 0}, Case{65535, 0xFF, 0xFF}, Case{7, 0, 7}}) {
        const RequestInput input = removeInput(c.index);
        EXPECT_EQ(input[0], c.high) << c.index;
        EXPECT_EQ(input[1], c.low) << c.index;
        for (std::size_t i = 2; i < input.size(); ++i)
            EXPECT_EQ(input[i], 0) << c.index << " byte " << i;
        EXPECT_EQ(indexOfRemoveInput(input), c.index);
    }
    // At most 32 bytes of a request's data are sent, the rest of the buffer is zero.
    std::vector<uint8_t> long_(40, 0xAB);
    const RequestInput capped = requestInput(long_.data(), long_.size());
    EXPECT_EQ(capped.size(), 32u);
    EXPECT_EQ(capped[31], 0xAB);
    const RequestInput empty = requestInput(nullptr, 0);
    for (uint8_t byte : empty)
        EXPECT_EQ(byte, 0);
    EXPECT_EQ(monitorName(258), "TOVREX-VD-258");
}

TEST(VirtualDisplayPower, LidStateFileText) {
    struct Case {
        const char* text;
        int lid;
    };
    for (const Case& c : {Case{"state:      open\n", 1}, Case{"state:      closed\n", 0},
                          Case{"state: open", 1}, Case{"", -1}, Case{"state:\n", -1},
                          Case{"state: ajar\n", -1}, Case{"open", -1}, Case{"state: openly\n", -1}})
        EXPECT_EQ(parseLidState(c.text), c.lid) << c.text;
}

TEST(VirtualDisplayPower, DpmsLevels) {
    // DPMSModeOn 0, Standby 1, Suspend 2, Off 3; with DPMS disabled nothing switches the screen off.
    struct Case {
        bool enabled;
        unsigned level;
        int display;
    };
    for (const Case& c : {Case{true, 0, 1}, Case{true, 1, 0}, Case{true, 2, 0}, Case{true, 3, 0},
                          Case{false, 3, 1}, Case{false, 0, 1}})
        EXPECT_EQ(displayStateOfDpms(c.enabled, c.level), c.display) << c.enabled << " " << c.level;
}

TEST(VirtualDisplayPower, UnknownUntilSomethingIsKnown) {
    TempEnv env;
    unsetenv("DISPLAY");
    EXPECT_EQ(readPowerState().display, -1);
    EXPECT_EQ(readPowerState().lid, -1);
    // Before anything is known the screen counts as unusable.
    EXPECT_TRUE(noUsableScreen());
    EXPECT_EQ(describePowerState(), "display unknown, lid unknown");
}

TEST(VirtualDisplayPower, XvfbWithoutDpmsIsOnAndTheLidComesFromItsFile) {
    TempEnv env;
    testsupport::Xvfb xvfb("640x480x24");
    EXPECT_EQ(readPowerState().lid, -1);
    writeLid("closed");
    EXPECT_EQ(readPowerState().display, 1);
    EXPECT_EQ(readPowerState().lid, 0);
    writeLid("open");
    EXPECT_EQ(readPowerState().lid, 1);
    // The watch itself reads the same.
    EXPECT_EQ(describePowerState(), "display on, lid open");
    EXPECT_FALSE(noUsableScreen());
}

TEST(VirtualDisplayPower, WhatCountsAsNoUsableScreen) {
    struct Case {
        int display, lid;
        bool unusable;
        const char* text;
    };
    for (const Case& c :
         {Case{0, 1, true, "display off, lid open"}, Case{2, 1, false, "display dimmed, lid open"},
          Case{1, -1, false, "display on, lid unknown"}, Case{1, 0, true, "display on, lid closed"},
          Case{-1, 1, true, "display unknown, lid open"}, Case{2, 0, true, "display dimmed, lid closed"}}) {
        setPowerSource([c] { return PowerState{c.display, c.lid}; });
        EXPECT_EQ(noUsableScreen(), c.unusable) << c.text;
        EXPECT_EQ(describePowerState(), c.text);
    }
    setPowerSource(nullptr);
}

// Our device on a screen that can grow.
class VirtualDisplayDevice : public ::testing::Test {
protected:
    void SetUp() override {
        unsigned long error = 0;
        device = openDevice(findDevicePath(), error);
        ASSERT_TRUE(device) << error;
    }
    unsigned long add(uint32_t& index) {
        return device->control(addRequest, requestInput(nullptr, 0), &index);
    }
    unsigned long update() { return device->control(updateRequest, requestInput(nullptr, 0), nullptr); }
    unsigned long remove(uint32_t index) {
        return device->control(removeRequest, removeInput(index), nullptr);
    }

    GrowableScreen xvfb;
    std::unique_ptr<Device> device;
};

TEST_F(VirtualDisplayDevice, AddGrowsTheScreenAndRemoveGivesItBack) {
    EXPECT_FALSE(isVirtualDisplayDevice("TOVREX-VD-0"));
    uint32_t index = 99;
    ASSERT_EQ(add(index), 0u);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(xvfb.size(), "2560x720");
    EXPECT_NE(xvfb.monitors().find("TOVREX-VD-0 1280/"), std::string::npos) << xvfb.monitors();
    EXPECT_NE(xvfb.monitors().find("+1280+0"), std::string::npos) << xvfb.monitors();
    EXPECT_TRUE(isVirtualDisplayDevice("TOVREX-VD-0"));
    EXPECT_FALSE(isVirtualDisplayDevice("TOVREX-VD-1"));
    EXPECT_FALSE(isVirtualDisplayDevice("screen"));
    EXPECT_EQ(update(), 0u);

    // The framebuffer cannot grow any further: a second one finds no room.
    EXPECT_EQ(add(index), 8u);
    EXPECT_EQ(xvfb.size(), "2560x720");

    EXPECT_EQ(remove(0), 0u);
    EXPECT_EQ(xvfb.size(), "1280x720");
    EXPECT_EQ(xvfb.monitors().find("TOVREX-VD-0"), std::string::npos) << xvfb.monitors();
    EXPECT_FALSE(isVirtualDisplayDevice("TOVREX-VD-0"));
    // An unknown code is refused.
    EXPECT_EQ(device->control(0x1234, requestInput(nullptr, 0), nullptr), 87u);
}

TEST_F(VirtualDisplayDevice, AScreenResizedByOthersKeepsItsSize) {
    uint32_t index = 0;
    ASSERT_EQ(add(index), 0u);
    // The monitor's CRTC spans the width now: another client can make the screen taller only.
    ASSERT_EQ(xvfb.run({"xrandr", "--fb", "2560x1000"}), 0);
    EXPECT_EQ(remove(index), 0u);
    EXPECT_EQ(xvfb.size(), "2560x1000");
    EXPECT_EQ(xvfb.monitors().find("TOVREX-VD-"), std::string::npos);
}

TEST_F(VirtualDisplayDevice, ThePointerReachesTheVirtualMonitorAndClicksLandThere) {
    uint32_t index = 0;
    ASSERT_EQ(add(index), 0u);
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    // A window over the virtual monitor's middle, to see where a click lands.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = ButtonPressMask;
    const Window target =
        XCreateWindow(d, DefaultRootWindow(d), 1280 + 540, 260, 200, 200, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(d, target);
    XSync(d, False);
    XTestFakeMotionEvent(d, 0, 1280 + 640, 360, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
    EXPECT_EQ(rootX, 1280 + 640) << "the move was kept out of the virtual monitor";
    EXPECT_EQ(rootY, 360);
    XEvent event{};
    const bool clicked = XCheckTypedWindowEvent(d, target, ButtonPress, &event);
    EXPECT_TRUE(clicked) << "the click landed elsewhere";
    if (clicked) {
        EXPECT_EQ(event.xbutton.x_root, 1280 + 640);
    }
    XDestroyWindow(d, target);
    XCloseDisplay(d);
    EXPECT_EQ(remove(index), 0u);
    EXPECT_EQ(xvfb.size(), "1280x720");
}

namespace {

// A host in a child process that adds a virtual monitor and waits to be killed.
pid_t hostThatAdds() {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        unsigned long error = 0;
        auto device = openDevice(findDevicePath(), error);
        uint32_t index = 0;
        const char result =
            device && device->control(addRequest, requestInput(nullptr, 0), &index) == 0 ? 'y' : 'n';
        if (write(ready[1], &result, 1) != 1) _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char result = 0;
    const bool added = pid > 0 && read(ready[0], &result, 1) == 1 && result == 'y';
    close(ready[0]);
    if (pid > 0 && !added) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

void killHost(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace

TEST(VirtualDisplayHosts, AMonitorLeftByAKilledHostIsRemovedByTheNextOne) {
    GrowableScreen xvfb;
    struct Case {
        const char* what;
        bool throughAdd; // the next host's add, or its start
    };
    for (const Case& c :
         {Case{"at the next host's start", false}, Case{"before the next host's add", true}}) {
        SCOPED_TRACE(c.what);
        const pid_t host = hostThatAdds();
        ASSERT_GT(host, 0);
        EXPECT_TRUE(isVirtualDisplayDevice("TOVREX-VD-0")) << "a live host's";
        killHost(host);
        // The server dropped the host's selection with its connection; the monitor is still listed.
        ASSERT_NE(xvfb.monitors().find("TOVREX-VD-0"), std::string::npos);
        EXPECT_EQ(xvfb.size(), "2560x720");
        EXPECT_FALSE(isVirtualDisplayDevice("TOVREX-VD-0")) << "a stale one is not ours to show";
        if (c.throughAdd) {
            unsigned long error = 0;
            auto device = openDevice(findDevicePath(), error);
            ASSERT_TRUE(device);
            uint32_t index = 99;
            ASSERT_EQ(device->control(addRequest, requestInput(nullptr, 0), &index), 0u);
            EXPECT_EQ(index, 0u);
            EXPECT_EQ(xvfb.size(), "2560x720");
            EXPECT_TRUE(isVirtualDisplayDevice("TOVREX-VD-0"));
            EXPECT_EQ(device->control(removeRequest, removeInput(index), nullptr), 0u);
        } else {
            EXPECT_EQ(removeStaleMonitors(), 1);
        }
        EXPECT_EQ(xvfb.size(), "1280x720");
        EXPECT_EQ(xvfb.monitors().find("TOVREX-VD-"), std::string::npos) << xvfb.monitors();
        const std::string current = xvfb.output({"xrandr", "--current"});
        EXPECT_NE(current.find("screen connected 1280x720+0+0"), std::string::npos) << current;
        EXPECT_NE(current.find("tovrex-small  60.00*"), std::string::npos)
            << "its own mode again: " << current;
        EXPECT_EQ(current.find("TOVREX-VD-0 "), std::string::npos) << "its mode is gone: " << current;
    }
}

TEST(VirtualDisplayHosts, ALiveHostsMonitorSurvivesAnotherHostStarting) {
    GrowableScreen xvfb;
    const pid_t host = hostThatAdds();
    ASSERT_GT(host, 0);
    EXPECT_EQ(removeStaleMonitors(), 0);
    unsigned long error = 0;
    auto other = openDevice(findDevicePath(), error);
    ASSERT_TRUE(other);
    uint32_t index = 0;
    EXPECT_EQ(other->control(addRequest, requestInput(nullptr, 0), &index), 8u) << "no room beside it";
    EXPECT_EQ(other->control(removeRequest, removeInput(0), nullptr), 0u);
    EXPECT_NE(xvfb.monitors().find("TOVREX-VD-0"), std::string::npos) << "untouched";
    EXPECT_EQ(xvfb.size(), "2560x720");
    EXPECT_TRUE(isVirtualDisplayDevice("TOVREX-VD-0"));
    killHost(host);
    EXPECT_EQ(removeStaleMonitors(), 1);
    EXPECT_EQ(xvfb.size(), "1280x720");
}

TEST_F(VirtualDisplayDevice, KeepAliveNoticesTheMonitorGone) {
    uint32_t index = 0;
    ASSERT_EQ(add(index), 0u);
    ASSERT_EQ(update(), 0u);
    ASSERT_EQ(xvfb.run({"xrandr", "--delmonitor", "TOVREX-VD-0"}), 0);
    // The updates ask the server now and then, not each time: they go on until one has asked.
    unsigned long result = 0;
    for (int i = 0; i < 1000 && result == 0; ++i) {
        result = update();
        if (result == 0) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(result, 1167u);
}

TEST(VirtualDisplayDeviceLookup, NoneWithoutRandr) {
    testsupport::Xvfb xvfb("640x480x24", {"-extension", "RANDR"});
    EXPECT_EQ(findDevicePath(), "");
    for (const std::string& path : {std::string(), xvfb.display()}) {
        unsigned long error = 0;
        EXPECT_FALSE(openDevice(path, error)) << path;
        EXPECT_EQ(error, 2u) << path;
    }
}

// A request whose add worker is held at its device look-up.
class AddUnderWay : public ::testing::Test {
protected:
    void SetUp() override {
        requestVirtualDisplay(reports.callback());
        finder.waitEntered();
    }

    GrowableScreen xvfb;
    testsupport::LogRecorder log;
    Reports reports;
    HeldFinder finder;
};

TEST_F(AddUnderWay, ARequestAddsOnceAndRemovalGivesTheScreenBack) {
    // While the first add runs, further requests start nothing.
    requestVirtualDisplay(reports.callback());
    requestVirtualDisplay(reports.callback());
    EXPECT_FALSE(isVirtualDisplayAdded());
    finder.release();
    auto got = reports.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_pair(std::string("on"), std::string(onText)));
    EXPECT_TRUE(isVirtualDisplayAdded());
    EXPECT_TRUE(log.contains("[vdisplay] virtual display added (index 0)"));
    EXPECT_EQ(xvfb.size(), "2560x720");
    EXPECT_TRUE(isVirtualDisplayDevice("TOVREX-VD-0"));

    // A request while one is added does nothing either.
    requestVirtualDisplay(reports.callback());
    removeVirtualDisplay();
    EXPECT_FALSE(isVirtualDisplayAdded());
    EXPECT_TRUE(log.contains("[vdisplay] virtual display removed"));
    EXPECT_EQ(xvfb.size(), "1280x720");
    EXPECT_EQ(xvfb.monitors().find("TOVREX-VD-"), std::string::npos);
    EXPECT_EQ(reports.now().size(), 1u);
}

TEST_F(AddUnderWay, RemovedWhileAddingTheWorkerTakesItsDisplayAway) {
    removeVirtualDisplay();
    finder.release();
    ASSERT_TRUE(log.waitFor("[vdisplay] virtual display removed", 20s));
    EXPECT_TRUE(log.contains("[vdisplay] virtual display added (index 0)"));
    EXPECT_FALSE(isVirtualDisplayAdded());
    EXPECT_EQ(xvfb.size(), "1280x720");
    // No "on" for a display nobody wants.
    EXPECT_TRUE(reports.now().empty());
}

TEST(VirtualDisplay, LidReopenedOnlyWhenItWasClosedAtTheRequest) {
    TempEnv env;
    GrowableScreen xvfb;
    struct Case {
        int lidAtRequest, lidNow;
        bool reopened;
    };
    for (const Case& c :
         {Case{0, 1, true}, Case{-1, 1, false}, Case{1, 1, false}, Case{0, 0, false}, Case{0, -1, false}}) {
        Reports reports;
        setPowerSource([c] { return PowerState{1, c.lidAtRequest}; });
        requestVirtualDisplay(reports.callback());
        ASSERT_EQ(reports.waitFor(1).size(), 1u);
        setPowerSource([c] { return PowerState{1, c.lidNow}; });
        EXPECT_EQ(lidReopenedSinceAdd(), c.reopened) << c.lidAtRequest << " then " << c.lidNow;
        removeVirtualDisplay();
    }
    setPowerSource(nullptr);
}

TEST(VirtualDisplay, WithoutRandrTheDriverIsInstalledFirst) {
    TempEnv env;
    testsupport::Xvfb xvfb("640x480x24", {"-extension", "RANDR"});
    struct Case {
        bool localSystem;
        std::string failure;
    };
    Reports reports;
    const std::vector<Case> cases{
        {false, "虛擬螢幕驅動尚未安裝（需要以服務模式安裝 tovrex）"},
        // The build gives no download address by default.
        {true, "下載虛擬螢幕驅動失敗：bad URL "},
    };
    std::size_t expected = 0;
    for (const Case& c : cases) {
        if (c.localSystem && geteuid() != 0) continue; // the service runs as root
        env.set("TOVREX_SERVICE_CONTEXT", c.localSystem ? std::optional<std::string>("1") : std::nullopt);
        // The worker clears its flag only after its last report, so a request right after that report
        // may still find it running and start nothing: ask again until this case's first report comes.
        while (reports.now().size() <= expected) {
            requestVirtualDisplay(reports.callback());
            reports.waitFor(expected + 1, std::chrono::milliseconds(50));
        }
        expected += 2;
        auto got = reports.waitFor(expected);
        ASSERT_EQ(got.size(), expected);
        EXPECT_EQ(got[expected - 2], std::make_pair(std::string("installing"), std::string(installingText)));
        EXPECT_EQ(got[expected - 1], std::make_pair(std::string("failed"), c.failure));
        EXPECT_FALSE(isVirtualDisplayAdded());
        // A failed add lets the next request try again.
        removeVirtualDisplay();
    }
}

TEST(VirtualDisplay, AnAddWorkerThatThrowsReportsAFailureButNeverAfterOn) {
    GrowableScreen xvfb;
    testsupport::LogRecorder log;
    const auto failed = std::make_pair(std::string("failed"), std::string("無法加上虛擬螢幕（錯誤 31）"));
    {
        setDeviceFinder([]() -> std::string { throw std::runtime_error("scripted look-up failure"); });
        Reports reports;
        requestVirtualDisplay(reports.callback());
        auto got = reports.waitFor(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], failed);
        EXPECT_TRUE(log.waitFor("[vdisplay] the add failed: scripted look-up failure", 20s));
        EXPECT_FALSE(isVirtualDisplayAdded());
        setDeviceFinder(nullptr);
    }
    {
        // A callback that throws at "on": the display was added and reported, nothing follows.
        Reports reports;
        auto record = reports.callback();
        // The worker clears its flag after its report: ask again until the first report comes.
        while (reports.now().empty()) {
            requestVirtualDisplay([record](const std::string& state, const std::string& message) {
                record(state, message);
                if (state == "on") throw std::runtime_error("scripted report failure");
            });
            reports.waitFor(1, 50ms);
        }
        ASSERT_TRUE(log.waitFor("[vdisplay] the add failed: scripted report failure", 20s));
        EXPECT_EQ(reports.now(), (std::vector{std::make_pair(std::string("on"), std::string(onText))}));
        EXPECT_TRUE(isVirtualDisplayAdded());
        removeVirtualDisplay();
        EXPECT_EQ(xvfb.size(), "1280x720");
    }
}
