// The capture thread and the virtual display together: a black desktop on a console whose lid is closed.
#include <gtest/gtest.h>

// Xlib's macros (None, Bool) come after GoogleTest's headers.
#include "capture/capture.h"
#include "capture/picture_wait.h"
#include "capture/x_paint.h"
#include "platform/platform.h"
#include "platform/temp_env.h"
#include "session/session.h"
#include "signal/signal.h"
#include "support/log_recorder.h"
#include "support/viewer_socket.h"
#include "support/ws_test_server.h"
#include "vdisplay/growable_screen.h"
#include "vdisplay/internal.h"
#include "vdisplay/vdisplay.h"
#include "video/video.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

void writeLid(const std::string& state) {
    const std::string folder = rootPrefix() + "/proc/acpi/button/lid/LID0";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/state") << "state:      " << state << "\n";
}

// A viewer whose messages reach the test server, and the capture thread running for it.
class BlackConsole : public ::testing::Test {
protected:
    void SetUp() override {
        writeLid("closed");
        socket = testsupport::openViewerSocket(server);
        ASSERT_TRUE(socket->isOpen());
        testsupport::startTestSession(socket, "viewer-1");
        selectMonitor(0);
        hostRunning = true;
        options.fps = 30;
        capture = std::thread(captureThread, &options);
    }
    void TearDown() override {
        hostRunning = false;
        if (capture.joinable()) capture.join();
        closeSession();
        if (socket) socket->close();
    }

    // The next message to our viewer with this "t" (and state), its "data".
    std::optional<json> viewerMessage(const std::string& type, const std::string& state = "",
                                      std::chrono::milliseconds timeout = 30s) {
        auto envelope = server.waitForJson(
            [&](const json& m) {
                if (m.value("type", "") != "hmsg" || !m.contains("data") || !m["data"].is_object())
                    return false;
                const json& data = m["data"];
                return data.value("t", "") == type && (state.empty() || data.value("state", "") == state);
            },
            timeout);
        if (!envelope) return std::nullopt;
        return (*envelope)["data"];
    }

    TempEnv env;
    testsupport::LogRecorder log;
    testsupport::GrowableScreen xvfb;
    testsupport::WsTestServer server;
    std::shared_ptr<rtc::WebSocket> socket;
    Options options;
    std::thread capture;
};

} // namespace

TEST_F(BlackConsole, TheLidClosedAddsAVirtualDisplayAndOpeningItRemovesIt) {
    auto on = viewerMessage("vdisplay", "on");
    ASSERT_TRUE(on) << "no virtual display reported";
    EXPECT_EQ((*on)["message"], "這台電腦的螢幕是關閉的（例如筆電上蓋闔上），已加上虛擬螢幕");
    EXPECT_TRUE(isVirtualDisplayAdded());
    EXPECT_EQ(xvfb.size(), "2560x720");

    // The capture moves onto it and the viewer's list shows it.
    // A list sent before the display came may come first.
    const auto virtualIn = [](const json& list) -> const json* {
        for (const json& monitor : list["list"])
            if (monitor.value("virtual", false)) return &monitor;
        return nullptr;
    };
    std::optional<json> list;
    while ((list = viewerMessage("monitors")) && !virtualIn(*list)) {
    }
    ASSERT_TRUE(list) << "no list with a virtual monitor";
    const json& monitor = *virtualIn(*list);
    EXPECT_EQ(monitor["w"], 1280);
    EXPECT_EQ(monitor["h"], 720);
    EXPECT_EQ((*list)["cur"], monitor["i"]);

    // A window drawn there is what the viewer gets.
    const auto pattern = positionPattern(1280, 720, 9);
    // Counted from before the drawing: its picture may be published before paintRoot returns.
    uint64_t seen = newestPictureSequence();
    paintRoot(1280, 0, 1280, 720, pattern);
    const auto shows = [&](const CapturedPicture& p) {
        for (std::size_t at :
             {(5u * 1280 + 7) * 4, (300u * 1280 + 900) * 4 + 1, (719u * 1280 + 1279) * 4 + 2})
            if (p.pixels[at] != pattern[at]) return false;
        return true;
    };
    std::optional<CapturedPicture> picture;
    for (int i = 0; i < 20 && !(picture && shows(*picture)); ++i) {
        picture = waitForPicture(1280, 720, seen, 5s);
        if (picture) seen = picture->sequence;
    }
    ASSERT_TRUE(picture && shows(*picture));

    writeLid("open");
    auto off = viewerMessage("vdisplay", "off");
    ASSERT_TRUE(off);
    EXPECT_EQ((*off)["message"], "這台電腦的上蓋已打開，已移除虛擬螢幕");
    EXPECT_FALSE(isVirtualDisplayAdded());
    EXPECT_EQ(xvfb.size(), "1280x720");
    EXPECT_EQ(xvfb.monitors().find("TOVREX-VD-"), std::string::npos);
}

TEST_F(BlackConsole, EndingTheSessionRemovesTheDisplay) {
    ASSERT_TRUE(viewerMessage("vdisplay", "on"));
    ASSERT_TRUE(isVirtualDisplayAdded());
    closeSession();
    EXPECT_FALSE(isVirtualDisplayAdded());
    EXPECT_EQ(xvfb.size(), "1280x720");
    EXPECT_EQ(xvfb.monitors().find("TOVREX-VD-"), std::string::npos);
}

TEST_F(BlackConsole, AScreenSwitchedOffWithTheLidOpenGetsOneToo) {
    // This Xvfb has no DPMS: the switched-off screen comes from the power source.
    vdisplay::setPowerSource([] { return vdisplay::PowerState{0, 1}; });
    auto on = viewerMessage("vdisplay", "on");
    vdisplay::setPowerSource(nullptr);
    ASSERT_TRUE(on);
    EXPECT_TRUE(
        log.contains("[capture] the picture stays black and the screen is off (display off, lid open): "
                     "adding a virtual display"));
    EXPECT_TRUE(isVirtualDisplayAdded());
    // The lid was open at the request: it cannot count as opened again.
    EXPECT_FALSE(lidReopenedSinceAdd());
}
