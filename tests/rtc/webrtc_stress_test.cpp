// Twenty rounds of create, connect to Chromium, close, in one process: no crash, and no descriptor
// or thread left behind. Also built with AddressSanitizer.
#include "webrtc_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace std::chrono_literals;

TEST(WebRtcStress, TwentyRoundsOfCreateConnectClose) {
    if (!std::getenv("TOVREX_IN_NETNS")) GTEST_SKIP() << "browser tests run inside tests/e2e/netns-run";
    rtc::initEngine();
    e2e::Rig rig(true);
    harness::HostSocket host(rig, "700800900");
    const int page = rig.openPage("id=700800900&password=pw&ping=0");

    int descriptorsAfterWarmUp = 0, threadsAfterWarmUp = 0;
    const int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        rig.eval(page, "tovrexJoin('700800900', 'pw')");
        auto link = host.acceptViewer({});
        harness::Streamer streamer(link, 320, 180, 30, 300);
        ASSERT_TRUE(e2e::waitUntil([&] { return link->connected && link->channelOpen; }, 10s));
        ASSERT_TRUE(e2e::waitUntil([&] { return streamer.framesSent > 3; }, 5s));
        // Three ways out: close with frames still going; close from one of the engine's own
        // callbacks (teardown then runs on a thread of its own); the last reference dropped.
        if (round % 3 == 0) {
            link->pc->close();
            streamer.stop();
        } else if (round % 3 == 1) {
            std::weak_ptr<rtc::PeerConnection> weak = link->pc;
            link->channel->onMessage([weak](rtc::Message) {
                if (auto pc = weak.lock()) pc->close();
            });
            rig.eval(page, "tovrexSendInput({t:'mm',x:0,y:0})");
            EXPECT_TRUE(
                e2e::waitUntil([&] { return link->pc->state() == rtc::PeerConnection::State::Closed; }, 5s));
            streamer.stop();
        } else {
            streamer.stop();
        }
        link.reset();
        if (round == 2) { // a round whose teardown ran on this thread
            std::this_thread::sleep_for(300ms);
            descriptorsAfterWarmUp = harness::openDescriptors();
            threadsAfterWarmUp = harness::threadCount();
        }
    }
    // Teardown of the last round may still run on its own thread for a moment.
    EXPECT_TRUE(e2e::waitUntil(
        [&] {
            return harness::threadCount() <= threadsAfterWarmUp + 2 &&
                   harness::openDescriptors() <= descriptorsAfterWarmUp + 4;
        },
        5s))
        << harness::threadCount() << " threads and " << harness::openDescriptors()
        << " descriptors; after warm-up " << threadsAfterWarmUp << " and " << descriptorsAfterWarmUp;
}

} // namespace
