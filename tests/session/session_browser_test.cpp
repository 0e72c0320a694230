// A real viewer: headless Chromium through the browser rig joins the host's connect loop, inside a
// private network namespace.
#include "e2e/rig_client.h"
#include "signal/host_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class BrowserViewer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("TOVREX_IN_NETNS")) GTEST_SKIP() << "browser tests run inside tests/e2e/netns-run";
        hosttest::quietProcess();
        rig = std::make_unique<e2e::Rig>(true);
        options.server = rig->hostUrl();
        options.id = "512340987";
        options.password = "654321";
        options.name = "e2e-pc";
        SignalTimings timings;
        timings.retryDelay = 200ms;
        setSignalTimings(timings);
        hostRunning = true;
        fatalStop = false;
        host = std::thread([this] { runHost(options); });
        ASSERT_TRUE(e2e::waitUntil([&] { return hostMessage("register") >= 0; }, 10s));
    }

    void TearDown() override {
        if (!host.joinable()) return;
        hostRunning = false;
        rig->post("/control/drop-host");
        host.join();
    }

    // Index in the rig's log of the first host message of this type after `from`; -1 if none.
    int hostMessage(const std::string& type, int from = 0) {
        auto entries = rig->log();
        for (const auto& entry : entries) {
            if (entry.value("i", -1) < from || entry.value("kind", "") != "text") continue;
            auto message = nlohmann::json::parse(entry.value("text", ""), nullptr, false);
            if (message.is_object() && message.value("type", "") == type) return entry["i"].get<int>();
        }
        return -1;
    }

    std::string pageValue(int page, const char* key) {
        auto stats = rig->stats(page);
        return stats.contains(key) && stats[key].is_string() ? stats[key].get<std::string>() : "";
    }

    int openViewer() { return rig->openPage("id=512340987&password=654321&autojoin=1&rtcok=0"); }

    std::unique_ptr<e2e::Rig> rig;
    Options options;
    std::thread host;
};

TEST_F(BrowserViewer, JoinConnectsThenASecondJoinReplacesAndLeaveCloses) {
    const int first = openViewer();
    ASSERT_TRUE(e2e::waitUntil([&] { return hostMessage("relay-start") >= 0; }, 10s));
    int offerAt = -1;
    ASSERT_TRUE(e2e::waitUntil([&] { return (offerAt = hostMessage("offer")) >= 0; }, 10s));
    EXPECT_LT(hostMessage("relay-start"), offerAt);
    ASSERT_TRUE(e2e::waitUntil([&] { return pageValue(first, "pcState") == "connected"; }, 20s))
        << rig->stats(first).dump();
    ASSERT_TRUE(e2e::waitUntil([&] { return pageValue(first, "dcState") == "open"; }, 10s));
    auto session = currentSession();
    ASSERT_TRUE(session && session->peerConnection);
    EXPECT_TRUE(e2e::waitUntil(
        [&] { return session->peerConnection->state() == rtc::PeerConnection::State::Connected; }, 5s));
    const std::string firstViewer = session->viewerId;

    // A second viewer takes over: the first session's peer connection closes.
    const int second = openViewer();
    ASSERT_TRUE(e2e::waitUntil(
        [&] {
            auto now = currentSession();
            return now && now->viewerId != firstViewer;
        },
        10s));
    EXPECT_EQ(session->peerConnection->state(), rtc::PeerConnection::State::Closed);
    ASSERT_TRUE(e2e::waitUntil([&] { return pageValue(second, "pcState") == "connected"; }, 20s))
        << rig->stats(second).dump();
    ASSERT_TRUE(e2e::waitUntil([&] { return pageValue(second, "dcState") == "open"; }, 10s));

    // The viewer leaves: the server's "leave" closes the session and its peer connection.
    auto replacement = currentSession();
    rig->eval(second, "window.tovrexLeave()");
    ASSERT_TRUE(e2e::waitUntil([&] { return currentSession() == nullptr; }, 10s));
    EXPECT_EQ(replacement->peerConnection->state(), rtc::PeerConnection::State::Closed);
}

} // namespace
