// The viewer-message router: the flags it sets for the capture and stream threads and the session.
#include "capture/capture.h"
#include "session/session.h"
#include "support/log_recorder.h"
#include "video/video.h"

#include <gtest/gtest.h>

#include <memory>

using nlohmann::json;

namespace {

// A current session on the relay, with no socket: what it would send goes nowhere.
std::shared_ptr<Session> installSession() {
    auto session = std::make_shared<Session>();
    session->viewerId = "viewer-1";
    startSession(session, "test");
    takeKeyFrameRequest();
    return session;
}

// The direct test of that session runs, and nothing is asked of the threads yet.
void startDirectTest(const std::shared_ptr<Session>& session) {
    videoTrackOpened(session);
    takeKeyFrameRequest();
}

void resetFlags(int monitor = 0) {
    selectMonitor(monitor);
    setCursorLocal(false);
    takeCaptureRebuildRequest();
    takeCursorSettingChange();
    takeKeyFrameRequest();
}

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override { resetFlags(); }
    void TearDown() override { closeSession(); }
};

TEST_F(RouterTest, MonitorSelectionSetsTheFlagsInRange) {
    installSession();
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
        resetFlags(5);
        testsupport::LogRecorder log;
        onViewerMessage(c.message);
        std::string out = log.text();
        EXPECT_EQ(selectedMonitorIndex(), c.expected);
        EXPECT_TRUE(takeCaptureRebuildRequest());
        EXPECT_TRUE(keyFrameRequestPending());
        EXPECT_NE(out.find(c.log), std::string::npos) << out;
    }
}

TEST_F(RouterTest, DirectTestAnswersActOnceWhileTheTestRuns) {
    auto session = installSession();
    // No test running: nothing.
    onViewerMessage({{"t", "rtc-ok"}});
    EXPECT_TRUE(session->relayActive());
    EXPECT_FALSE(keyFrameRequestPending());

    startDirectTest(session);
    testsupport::LogRecorder log;
    onViewerMessage({{"t", "rtc-bad"}});
    std::string out = log.text();
    EXPECT_NE(
        out.find("[webrtc] the viewer gets no direct video (packets blocked?): staying on the server relay"),
        std::string::npos);
    EXPECT_TRUE(session->relayActive());
    EXPECT_FALSE(session->directTestRunning());
    EXPECT_TRUE(takeKeyFrameRequest());

    // A later "rtc-ok" finds the test over.
    onViewerMessage({{"t", "rtc-ok"}});
    EXPECT_TRUE(session->relayActive());
    EXPECT_FALSE(keyFrameRequestPending());

    startDirectTest(session);
    log.clear();
    onViewerMessage({{"t", "rtc-ok"}});
    out = log.text();
    EXPECT_NE(out.find("[webrtc] the viewer shows the direct video: switching from the server relay"),
              std::string::npos);
    EXPECT_FALSE(session->relayActive());
    EXPECT_TRUE(takeKeyFrameRequest());

    // Without a session nothing happens either.
    auto ended = installSession();
    startDirectTest(ended);
    closeSession();
    takeKeyFrameRequest();
    onViewerMessage({{"t", "rtc-ok"}});
    EXPECT_FALSE(keyFrameRequestPending());
    EXPECT_TRUE(ended->directTestRunning()) << "the ended session is not asked";
}

TEST_F(RouterTest, CursorPolicy) {
    installSession();
    onViewerMessage({{"t", "cursor"}, {"local", true}});
    EXPECT_TRUE(cursorIsLocal());
    EXPECT_TRUE(takeCursorSettingChange());
    EXPECT_TRUE(takeKeyFrameRequest());

    onViewerMessage({{"t", "cursor"}});
    EXPECT_FALSE(cursorIsLocal());
    EXPECT_TRUE(takeCursorSettingChange());
    EXPECT_TRUE(takeKeyFrameRequest());
}

TEST_F(RouterTest, WrongTypesAndUnknownMessagesChangeNothing) {
    auto session = installSession();
    startDirectTest(session);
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
    resetFlags(3);
    for (const json& m : messages)
        onViewerMessage(m);
    EXPECT_EQ(selectedMonitorIndex(), 3);
    EXPECT_FALSE(takeCaptureRebuildRequest());
    EXPECT_FALSE(keyFrameRequestPending());
    EXPECT_FALSE(cursorIsLocal());
    EXPECT_FALSE(takeCursorSettingChange());
    EXPECT_TRUE(session->directTestRunning());
    EXPECT_TRUE(session->relayActive());
}

} // namespace
