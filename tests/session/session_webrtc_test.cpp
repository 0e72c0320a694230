// The peer connection of a session: relay first, then one offer; answers applied or refused.
#include "signal/host_fixture.h"

#include <gmock/gmock.h>

using namespace hosttest;
using ::testing::HasSubstr;

namespace {

class SessionWebRtc : public HostFixture {};

TEST_F(SessionWebRtc, RelayStartThenOneOffer) {
    ASSERT_TRUE(startHost().has_value());
    server.sendJson(join("v1", {{"iceServers", json::array({{{"urls", "stun:127.0.0.1:3478"}}})}}));
    auto relay = server.waitForType("relay-start");
    ASSERT_TRUE(relay.has_value());
    auto offer = server.waitForType("offer", 5s);
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ((*offer)["to"], "v1");
    std::string sdp = (*offer)["sdp"];
    EXPECT_THAT(sdp, HasSubstr("m=video"));
    EXPECT_THAT(sdp, HasSubstr("\r\n"));
    EXPECT_THAT(sdp, HasSubstr("m=application")); // the "input" channel
    // Relay first: the offer comes after the relay start.
    auto all = server.messages();
    std::size_t relayAt = 0, offerAt = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].data.find("\"relay-start\"") != std::string::npos) relayAt = i;
        if (all[i].data.find("\"offer\"") != std::string::npos) offerAt = i;
    }
    EXPECT_LT(relayAt, offerAt);
    std::this_thread::sleep_for(2500ms); // past the offer timer: still one offer
    EXPECT_FALSE(server.waitForType("offer", 10ms).has_value());

    auto session = currentSession();
    ASSERT_TRUE(session && session->peerConnection && session->videoTrack && session->inputChannel);
    EXPECT_TRUE(session->relayActive());

    // An answer that does not parse leaves the session as it was.
    server.sendJson({{"type", "answer"}, {"from", "v1"}, {"sdp", "v=0\r\ngarbage"}});
    server.sendJson({{"type", "answer"}, {"from", "other"}, {"sdp", "v=0"}});
    server.sendJson(join("probe", {{"password", "x"}}));
    ASSERT_TRUE(server.waitForJson([](const json& m) { return m.value("to", "") == "probe"; }).has_value());
    EXPECT_EQ(currentSession(), session);

    server.sendJson({{"type", "leave"}, {"from", "v1"}});
    EXPECT_TRUE(waitUntil([] { return currentSession() == nullptr; }));
    // The session stops being current before its clean-up closes the peer connection.
    EXPECT_TRUE(
        waitUntil([&] { return session->peerConnection->state() == rtc::PeerConnection::State::Closed; }));
}

TEST_F(SessionWebRtc, ForcedRelayBuildsNoPeerConnection) {
    options.wsRelay = true;
    ASSERT_TRUE(startHost().has_value());
    server.sendJson(join("v1"));
    ASSERT_TRUE(server.waitForType("relay-start").has_value());
    auto session = currentSession();
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->peerConnection);
    EXPECT_FALSE(session->videoTrack);
    EXPECT_FALSE(session->inputChannel);
    EXPECT_FALSE(server.waitForType("offer", 2500ms).has_value());
}

} // namespace
