// The viewer-message router: the flags it sets for the capture and stream threads and the session.
#include "capture/capture.h"
#include "session/session.h"
#include "support/log_recorder.h"
#include "video/video.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

using nlohmann::json;

namespace {

std::shared_ptr<Session> installSession() {
    auto session = std::make_shared<Session>();
    session->viewerId = "viewer-1";
    session->relayActive = true;
    std::lock_guard lock(sessionMutex);
    activeSession = session;
    return session;
}

void resetFlags() {
    selectedMonitor = 0;
    captureRebuildRequested = false;
    keyFrameRequested = false;
    cursorLocal = false;
    cursorSettingChanged = false;
}

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override { resetFlags(); }
    void TearDown() override {
        std::lock_guard lock(sessionMutex);
        activeSession.reset();
    }
};

TEST_F(RouterTest, MonitorSelectionSetsTheFlagsInRange) {
    const int count = static_cast<int>(listMonitors().size());
    struct Case {
        json message;
        int expected;
        const char* log;
    };
    std::vector<Case> cases = {
        {{{"t", "mon"}, {"i", -1}}, -1, "[monitor] switched to all monitors\n"},
        {{{"t", "mon"}}, 0, "[monitor] switched to monitor 1\n"},
        {{{"t", "mon"}, {"i", -2}}, 0, "[monitor] switched to monitor 1\n"},
        {{{"t", "mon"}, {"i", count}}, 0, "[monitor] switched to monitor 1\n"},
        {{{"t", "mon"}, {"i", 1e300}}, 0, "[monitor] switched to monitor 1\n"},
        {{{"t", "mon"}, {"i", -1e300}}, 0, "[monitor] switched to monitor 1\n"},
        {{{"t", "mon"}, {"i", -1.5}}, -1, "[monitor] switched to all monitors\n"},
    };
    if (count >= 2) cases.push_back({{{"t", "mon"}, {"i", 1.9}}, 1, "[monitor] switched to monitor 2\n"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.dump());
        resetFlags();
        selectedMonitor = 5;
        testsupport::LogRecorder log;
        onViewerMessage(c.message);
        std::string out = log.text();
        EXPECT_EQ(selectedMonitor.load(), c.expected);
        EXPECT_TRUE(captureRebuildRequested.load());
        EXPECT_TRUE(keyFrameRequested.load());
        EXPECT_NE(out.find(c.log), std::string::npos) << out;
    }
}

TEST_F(RouterTest, DirectTestAnswersActOnceWhileTheTestRuns) {
    auto session = installSession();
    // No test running: nothing.
    onViewerMessage({{"t", "rtc-ok"}});
    EXPECT_TRUE(session->relayActive.load());
    EXPECT_FALSE(keyFrameRequested.load());

    session->directTestPending = true;
    testsupport::LogRecorder log;
    onViewerMessage({{"t", "rtc-bad"}});
    std::string out = log.text();
    EXPECT_NE(
        out.find("[webrtc] the viewer gets no direct video (packets blocked?): staying on the server relay"),
        std::string::npos);
    EXPECT_TRUE(session->relayActive.load());
    EXPECT_FALSE(session->directTestPending.load());
    EXPECT_TRUE(keyFrameRequested.load());

    // A later "rtc-ok" finds the test over.
    keyFrameRequested = false;
    onViewerMessage({{"t", "rtc-ok"}});
    EXPECT_TRUE(session->relayActive.load());
    EXPECT_FALSE(keyFrameRequested.load());

    session->directTestPending = true;
    log.clear();
    onViewerMessage({{"t", "rtc-ok"}});
    out = log.text();
    EXPECT_NE(out.find("[webrtc] the viewer shows the direct video: switching from the server relay"),
              std::string::npos);
    EXPECT_FALSE(session->relayActive.load());
    EXPECT_TRUE(keyFrameRequested.load());

    // Without a session nothing happens either.
    {
        std::lock_guard lock(sessionMutex);
        activeSession.reset();
    }
    keyFrameRequested = false;
    onViewerMessage({{"t", "rtc-ok"}});
    EXPECT_FALSE(keyFrameRequested.load());
}

TEST_F(RouterTest, CursorPolicy) {
    onViewerMessage({{"t", "cursor"}, {"local", true}});
    EXPECT_TRUE(cursorLocal.load());
    EXPECT_TRUE(cursorSettingChanged.load());
    EXPECT_TRUE(keyFrameRequested.load());

    resetFlags();
    cursorLocal = true;
    onViewerMessage({{"t", "cursor"}});
    EXPECT_FALSE(cursorLocal.load());
    EXPECT_TRUE(cursorSettingChanged.load());
    EXPECT_TRUE(keyFrameRequested.load());
}

TEST_F(RouterTest, WrongTypesAndUnknownMessagesChangeNothing) {
    auto session = installSession();
    session->directTestPending = true;
    const json messages[] = {
        json::array({"mon"}),
        "mon",
        42,
        nullptr,
        json::object(),
        {{"t", 1}},
        {{"t", nullptr}, {"i", 1}},
        {{"t", ""}},
        {{"t", "MON"}, {"i", -1}},
        {{"t", "mon"}, {"i", "-1"}},
        {{"t", "mon"}, {"i", true}},
        {{"t", "mon"}, {"i", nullptr}},
        {{"t", "cursor"}, {"local", 1}},
        {{"t", "cursor"}, {"local", "true"}},
        {{"t", "ping"}, {"ts", "NaN"}},
        {{"t", "term"}},
        {{"t", "cha"}},
        {{"t", "fil"}},
        {{"t", "chat-made-up"}, {"x", {1, 2}}},
        {{"t", "file-made-up"}},
        {{"t", "term-made-up"}},
        {{"t", "rtc-okay"}},
        {{"t", "mm"}, {"x", 0.5}, {"y", 0.5}},
    };
    selectedMonitor = 3;
    for (const json& m : messages)
        onViewerMessage(m);
    EXPECT_EQ(selectedMonitor.load(), 3);
    EXPECT_FALSE(captureRebuildRequested.load());
    EXPECT_FALSE(keyFrameRequested.load());
    EXPECT_FALSE(cursorLocal.load());
    EXPECT_FALSE(cursorSettingChanged.load());
    EXPECT_TRUE(session->directTestPending.load());
    EXPECT_TRUE(session->relayActive.load());
}

} // namespace
