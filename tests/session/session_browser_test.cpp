// A real viewer: headless Chromium through the browser rig joins the host's connect loop, inside a
// private network namespace.
#include "e2e/rig_client.h"
#include "input/input.h"
#include "signal/host_fixture.h"
#include "support/log_recorder.h"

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
        setDryInput(false);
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

    std::string currentViewer() {
        auto session = currentSession();
        return session ? session->viewerId : std::string();
    }

    int openViewer() { return rig->openPage("id=512340987&password=654321&autojoin=1&rtcok=0"); }

    std::unique_ptr<e2e::Rig> rig;
    Options options;
    std::thread host;
};

TEST_F(BrowserViewer, JoinConnectsThenASecondJoinReplacesAndLeaveCloses) {
    testsupport::LogRecorder log;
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
    // The selected pair is asked for without holding up the engine's callbacks, and logged.
    EXPECT_TRUE(log.waitFor("[webrtc] path: local ", 10s)) << log.text();
    EXPECT_TRUE(log.contains(", remote ")) << log.text();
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
    // The session stops being current before its clean-up closes the peer connection.
    EXPECT_TRUE(e2e::waitUntil(
        [&] { return replacement->peerConnection->state() == rtc::PeerConnection::State::Closed; }, 10s));
}

// JavaScript that sends one text of `bytes` bytes on the input channel: a key-down of `key` with
// either a value nested `levels` deep (the message itself is level 1) or, with levels 0, a flat
// padding string. Gives the length sent.
std::string jsSendSized(int key, std::size_t levels, std::size_t bytes) {
    return "(() => { const head = '{\"t\":\"kd\",\"k\":" + std::to_string(key) +
           ",\"x\":'; const levels = " + std::to_string(levels) + "; const bytes = " + std::to_string(bytes) +
           "; let text;"
           " if (levels > 0) { const n = levels - 1; text = head + '['.repeat(n) + ']'.repeat(n) + '}'; }"
           " else { text = head + '\"' + 'p'.repeat(Math.max(0, bytes - head.length - 3)) + '\"}'; }"
           " channel.send(text); return text.length; })()";
}

TEST_F(BrowserViewer, InputChannelDropsDeepJsonAndKeepsTheChannel) {
    testsupport::LogRecorder log;
    setDryInput(true); // the key-downs are logged instead of injected
    const int page = openViewer();
    ASSERT_TRUE(e2e::waitUntil([&] { return pageValue(page, "dcState") == "open"; }, 30s))
        << rig->stats(page).dump();
    const std::string viewer = currentViewer();
    ASSERT_NE(viewer, "");

    // The largest message the channel takes, as both ends agreed on it.
    const auto limit = rig->eval(page, "pc.sctp ? pc.sctp.maxMessageSize : 0");
    ASSERT_TRUE(limit.is_number() && limit.get<double>() >= 1024 && limit.get<double>() <= 16 * 1024 * 1024)
        << limit.dump();
    const auto maxBytes = static_cast<std::size_t>(limit.get<double>());
    // The deepest message that fits: the head, two brackets a level, the closing brace.
    const std::size_t deepest = (maxBytes - std::string(R"({"t":"kd","k":67,"x":)").size() - 1) / 2 + 1;

    int marker = 70;
    for (std::size_t levels : {std::size_t{65}, std::size_t{10000}, deepest}) {
        const auto sent = rig->eval(page, jsSendSized(67, levels, 0));
        ASSERT_TRUE(sent.is_number()) << levels << " levels: " << sent.dump();
        EXPECT_LE(sent.get<double>(), static_cast<double>(maxBytes));
        // Messages of this size do arrive: a flat one of the same length is handled.
        ASSERT_TRUE(
            rig->eval(page, jsSendSized(68, 0, static_cast<std::size_t>(sent.get<double>()))).is_number());
        // The channel is ordered: once the marker key is seen, everything before it has been handled.
        ASSERT_TRUE(rig->eval(page, "channel.send(JSON.stringify({t: 'kd', k: " + std::to_string(marker) +
                                        "})), true")
                        .is_boolean());
        ASSERT_TRUE(log.waitFor("[input] key down " + std::to_string(marker), 10s)) << levels << " levels\n"
                                                                                    << log.text();
        EXPECT_TRUE(log.contains("[input] key down 68")) << levels << " levels";
        EXPECT_FALSE(log.contains("[input] key down 67")) << levels << " levels";
        log.clear();
        ++marker;
    }
    EXPECT_EQ(currentViewer(), viewer);
    EXPECT_EQ(pageValue(page, "dcState"), "open");
    EXPECT_EQ(pageValue(page, "state"), "joined");
}

} // namespace
