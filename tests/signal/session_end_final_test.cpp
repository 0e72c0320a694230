// A session's end is final: what its viewer sends late, or a yes after it left, acts on nothing of
// the next session. Test hooks hold each window open, so that every case lands in it.
#include "capture/capture.h"
#include "input/input.h"
#include "signal/host_fixture.h"
#include "support/log_recorder.h"
#include "support/xvfb.h"

using namespace hosttest;

namespace {

class SessionEndIsFinal : public HostFixture {
protected:
    void TearDown() override {
        setViewerDeliveryHookForTests(nullptr);
        HostFixture::TearDown();
        closeSession();
    }

    // Runs `action` once, in the window after a message of this type was matched to its session.
    void onceInTheWindow(const std::string& type, std::function<void()> action) {
        auto pending = std::make_shared<std::atomic<bool>>(true);
        setViewerDeliveryHookForTests([type, pending, action = std::move(action)](const std::string& t) {
            if (t == type && pending->exchange(false)) action();
        });
    }

    void sendInput(const std::string& viewer, json event) {
        server.sendJson({{"type", "input"}, {"from", viewer}, {"data", std::move(event)}});
    }

    bool sentTo(const std::string& viewer, const std::string& hostMessage) {
        for (const auto& m : server.messages()) {
            json message = json::parse(m.data, nullptr, false);
            if (message.is_object() && message.value("type", "") == "hmsg" && message.value("to", "") == viewer &&
                message["data"].value("t", "") == hostMessage)
                return true;
        }
        return false;
    }
};

} // namespace

TEST_F(SessionEndIsFinal, AKeyDownArrivingAsItsSessionEndsIsNeverInjected) {
    setDryInput(true);
    ASSERT_TRUE(startHost().has_value());
    ASSERT_NO_FATAL_FAILURE(admitRelayOnly("v1"));
    // The session ends, its held input released, between the key's check and its queueing.
    onceInTheWindow("input", [] { closeSession(); });
    testsupport::LogRecorder log;
    sendInput("v1", {{"t", "kd"}, {"k", 65}});
    ASSERT_NO_FATAL_FAILURE(admitRelayOnly("v2"));
    sendInput("v2", {{"t", "kd"}, {"k", 66}});
    sendInput("v2", {{"t", "ku"}, {"k", 66}});
    ASSERT_TRUE(log.waitFor("[input] key up 66", 10s));
    EXPECT_FALSE(log.contains("[input] key down 65")) << log.text();
}

TEST_F(SessionEndIsFinal, AnOldViewersMonitorChoiceMovesNothingOfTheNextSession) {
    testsupport::Xvfb xvfb("2000x1000x24");
    ASSERT_EQ(xvfb.run({"xrandr", "--setmonitor", "left", "1000/250x1000/250+0+0", "screen"}), 0);
    ASSERT_EQ(xvfb.run({"xrandr", "--setmonitor", "right", "1000/250x1000/250+1000+0", "none"}), 0);
    ASSERT_EQ(listMonitors().size(), 2u);
    ASSERT_TRUE(startHost().has_value());
    ASSERT_NO_FATAL_FAILURE(admitRelayOnly("v1"));
    // v1's "mon" has passed the viewer check when v2's join replaces the session.
    onceInTheWindow("vmsg", [this] {
        JoinRequest replacement;
        replacement.viewerId = "v2";
        replacement.socket = currentSession()->signalSocket.lock();
        replacement.forceRelay = true;
        replacement.options = options;
        acceptViewer(replacement);
    });
    server.sendJson({{"type", "vmsg"}, {"from", "v1"}, {"data", {{"t", "mon"}, {"i", 1}}}});
    ASSERT_TRUE(waitUntil([&] { return currentViewer() == "v2"; }));
    // Messages are handled in order: v2's answered ping comes after v1's "mon".
    server.sendJson({{"type", "vmsg"}, {"from", "v2"}, {"data", {{"t", "ping"}, {"ts", 1}}}});
    ASSERT_TRUE(waitUntil([&] { return sentTo("v2", "pong"); }));
    EXPECT_EQ(selectedMonitorIndex(), 0);
    EXPECT_FALSE(sentTo("v2", "monitors"));
}

TEST_F(SessionEndIsFinal, AYesAfterTheViewerLeftAdmitsNobody) {
    std::promise<int> answer;
    ASSERT_NO_FATAL_FAILURE(startAwaitingConsent("v1", answer));
    testsupport::LogRecorder log;
    server.sendJson({{"type", "leave"}, {"from", "v1"}});
    // The box is still up: another join is still told "busy".
    server.sendJson(join("v2", {{"forceRelay", true}}));
    auto busy = server.waitForJson([](const json& m) { return m.value("to", "") == "v2"; });
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ((*busy)["reason"], "busy");
    answer.set_value(1);
    ASSERT_TRUE(log.waitFor("[signal] viewer v1: allowed, but the viewer has left", 10s));
    EXPECT_TRUE(waitUntil([] { return !consentPending.load(); }));
    EXPECT_EQ(currentSession(), nullptr);
    EXPECT_FALSE(server.waitForType("relay-start", 0ms).has_value());
    EXPECT_FALSE(log.contains("joined")) << log.text();
}
