// What goes wrong inside rtc/ reaches the sink the program installs, tagged by area, and nothing else.
#include "rtc/rtc.h"
#include "support/rtc_sink_lines.h"
#include "support/ws_test_server.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

using testsupport::SinkLines;

// Checks that failures inside the rtc layer arrive at the installed sink as tagged lines: engine
// messages, exceptions thrown by callbacks and a refused answer. Each test installs its sink
// before causing the failure, then waits for the line, since callbacks may run on other threads.
TEST(RtcLog, EngineErrorsAndGLibWarningsGoToTheSink) {
    ASSERT_EQ(std::getenv("GST_DEBUG"), nullptr) << "GST_DEBUG sends the engine's output to stderr";
    rtc::initEngine();
    SinkLines sink;
    GST_ERROR("the engine could not do it");
    g_warning("a GLib warning");
    GST_WARNING("below the threshold");
    EXPECT_TRUE(sink.waitFor("[webrtc] engine error (default): the engine could not do it"));
    EXPECT_TRUE(sink.waitFor("[webrtc] GLib warning: a GLib warning"));
    for (const auto& line : sink.all())
        EXPECT_EQ(line.find("below the threshold"), std::string::npos) << line;
}

TEST(RtcLog, ACallbackThatThrowsIsLoggedAndTheEngineGoesOn) {
    SinkLines sink;
    auto pc = rtc::PeerConnection::create({});
    std::mutex mutex;
    std::condition_variable done;
    bool complete = false;
    pc->onGatheringStateChange([&](rtc::PeerConnection::GatheringState s) {
        // Only the first stage throws, so reaching Complete proves that later callbacks are still
        // delivered.
        if (s == rtc::PeerConnection::GatheringState::InProgress) throw std::runtime_error("boom");
        std::lock_guard lock(mutex);
        // Once true it stays true, so a later state change cannot undo it before the waiting
        // thread looks.
        complete = complete || s == rtc::PeerConnection::GatheringState::Complete;
        done.notify_all();
    });
    pc->addTrack(rtc::VideoTrackInit{});
    pc->setLocalDescription();
    EXPECT_TRUE(sink.waitFor("[webrtc] exception in a peer-connection callback: boom"));
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(done.wait_for(lock, 10s, [&] { return complete; })); // the next callback still runs
    }
    // The handler refers to the mutex, condition and flag, which are destroyed before pc because
    // they were declared after it. Clearing it first keeps a late callback from touching them.
    pc->onGatheringStateChange(nullptr);
    pc->close();
}

// Parses as SDP but answers nothing this side offered: the engine itself refuses it.
TEST(RtcLog, AnAnswerTheEngineRefusesIsLoggedWithItsReason) {
    SinkLines sink;
    auto pc = rtc::PeerConnection::create({});
    pc->addTrack(rtc::VideoTrackInit{});
    pc->setLocalDescription();
    const std::string stranger =
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
        "a=fingerprint:sha-256 00:11\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\n"
        "c=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
        "a=mid:nothing\r\na=recvonly\r\n";
    pc->setRemoteDescription(stranger, "answer");
    const std::string prefix = "[webrtc] the engine refused the answer: ";
    EXPECT_TRUE(sink.waitFor(prefix));
    for (const auto& line : sink.all()) {
        // rfind with position 0 matches only at the start, so this is a prefix test that does not
        // search the whole line.
        if (line.rfind(prefix, 0) == 0) {
            // A line longer than the prefix has some reason after it; the wording is left to the
            // engine.
            EXPECT_GT(line.size(), prefix.size()) << "no reason given";
        }
    }
    pc->close();
}

TEST(RtcLog, AWebSocketCallbackThatThrowsIsLogged) {
    SinkLines sink;
    testsupport::WsTestServer server;
    rtc::WebSocket ws;
    // Set before open, so the handler is in place however fast the server accepts.
    ws.onOpen([] { throw std::runtime_error("open handler failed"); });
    ws.open(server.url());
    EXPECT_TRUE(sink.waitFor("[signal] exception in a WebSocket callback: open handler failed"));
    ws.close();
}

} // namespace
