// The offer this host makes, without a browser: track and channel in the SDP, the SDP helpers,
// and answers that must be refused.
#include "rtc/impl/gst_sdp.h"
#include "rtc/rtc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Offer {
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<rtc::DataChannel> channel;
    std::string sdp;
};

rtc::Configuration withLoopback() {
    rtc::Configuration config;
    config.loopbackCandidates = true;
    return config;
}

Offer makeOffer(rtc::Configuration config = withLoopback()) {
    rtc::initEngine();
    Offer offer;
    offer.pc = rtc::PeerConnection::create(config);
    std::mutex mutex;
    std::condition_variable done;
    bool complete = false;
    offer.pc->onGatheringStateChange([&](rtc::PeerConnection::GatheringState s) {
        std::lock_guard lock(mutex);
        complete = complete || s == rtc::PeerConnection::GatheringState::Complete;
        done.notify_all();
    });
    offer.track = offer.pc->addTrack(rtc::VideoTrackInit{});
    offer.channel = offer.pc->createDataChannel("input");
    offer.pc->setLocalDescription();
    {
        std::unique_lock lock(mutex);
        done.wait_for(lock, 10s, [&] { return complete; });
    }
    offer.pc->onGatheringStateChange(nullptr);
    offer.sdp = offer.pc->localDescription().value_or("");
    return offer;
}

bool has(const std::string& sdp, const std::string& line) {
    return sdp.find(line + "\r\n") != std::string::npos;
}

TEST(WebRtcOffer, CarriesTheTrackTheChannelAndEveryCandidate) {
    auto offer = makeOffer();
    const auto& sdp = offer.sdp;
    ASSERT_FALSE(sdp.empty());
    if (std::getenv("TOVREX_PRINT_SDP")) std::printf("%s", sdp.c_str());
    EXPECT_EQ(offer.pc->gatheringState(), rtc::PeerConnection::GatheringState::Complete);
    EXPECT_NE(sdp.find("m=video "), std::string::npos);
    EXPECT_NE(sdp.find("m=application "), std::string::npos);
    EXPECT_NE(sdp.find("webrtc-datachannel"), std::string::npos);
    EXPECT_TRUE(has(sdp, "a=sendonly")) << sdp;
    EXPECT_TRUE(has(sdp, "a=rtpmap:96 H264/90000")) << sdp;
    EXPECT_NE(sdp.find("profile-level-id=42c01f"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("packetization-mode=1"), std::string::npos) << sdp;
    EXPECT_TRUE(has(sdp, "a=rtcp-fb:96 nack")) << sdp;
    EXPECT_TRUE(has(sdp, "a=rtcp-fb:96 nack pli")) << sdp;
    EXPECT_TRUE(has(sdp, "a=ssrc:42 cname:tovrex-video")) << sdp;
    EXPECT_TRUE(has(sdp, "a=ssrc:42 msid:tovrex-stream tovrex-video")) << sdp;
    EXPECT_TRUE(has(sdp, "a=msid:tovrex-stream tovrex-video")) << sdp;
    EXPECT_TRUE(has(sdp, "a=mid:video")) << sdp;
    EXPECT_NE(sdp.find("a=group:BUNDLE video "), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=candidate:"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find(" 127.0.0.1 "), std::string::npos) << sdp;
    // One complete offer: a viewer must not wait for candidates that never come.
    EXPECT_EQ(sdp.find("trickle"), std::string::npos) << sdp;
    EXPECT_EQ(offer.channel->label(), "input");
    EXPECT_FALSE(offer.channel->isOpen());
    EXPECT_FALSE(offer.track->isOpen());
    EXPECT_FALSE(offer.track->sendFrame(rtc::Binary{0, 0, 0, 1, 0x65}, 0.0));
    EXPECT_EQ(offer.track->rtpConfig()->ssrc, 42u);
    offer.pc->close();
    offer.pc->close();
    EXPECT_EQ(offer.pc->state(), rtc::PeerConnection::State::Closed);
}

TEST(WebRtcOffer, LoopbackCandidatesOnlyWhenAsked) {
    auto offer = makeOffer(rtc::Configuration{});
    ASSERT_FALSE(offer.sdp.empty());
    EXPECT_EQ(offer.sdp.find(" 127.0.0.1 "), std::string::npos) << offer.sdp;
    offer.pc->close();
}

// Before any connection there is no selected pair; the query answers on the callback thread, not
// inside the call.
TEST(WebRtcOffer, SelectedPairBeforeAConnectionIsNothing) {
    auto offer = makeOffer();
    auto answer = std::make_shared<std::promise<std::optional<rtc::PeerConnection::CandidateTypes>>>();
    auto reply = answer->get_future();
    const auto caller = std::this_thread::get_id();
    auto onCaller = std::make_shared<std::atomic<bool>>(false);
    offer.pc->selectedCandidateTypes([answer, caller, onCaller](auto types) {
        *onCaller = std::this_thread::get_id() == caller;
        answer->set_value(types);
    });
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(reply.get().has_value());
    EXPECT_FALSE(*onCaller);
    offer.pc->close();
}

TEST(WebRtcOffer, RefusesAnswersThatAreNotSdp) {
    auto offer = makeOffer();
    const char* bad[] = {
        "",
        "hello",
        "v=0\r\n",
        "v=1\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n",
        ("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 "
         "0.0.0.0\r\n"),
        "\x01\x02\xff\xfe garbage \r\n m= a=",
    };
    for (const char* sdp : bad)
        EXPECT_THROW(offer.pc->setRemoteDescription(sdp, "answer"), std::invalid_argument) << sdp;
    EXPECT_THROW(offer.pc->setRemoteDescription(offer.sdp, "rollback"), std::invalid_argument);

    // Well-formed but not an answer to this offer: the engine refuses it later, as a failed state.
    std::atomic<bool> failed{false};
    offer.pc->onStateChange([&failed](rtc::PeerConnection::State s) {
        if (s == rtc::PeerConnection::State::Failed) failed = true;
    });
    const std::string stranger =
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
        "a=fingerprint:sha-256 00:11\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\n"
        "c=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
        "a=mid:nothing\r\na=recvonly\r\n";
    EXPECT_NO_THROW(offer.pc->setRemoteDescription(stranger, "answer"));
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!failed && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(failed);
    EXPECT_EQ(offer.pc->state(), rtc::PeerConnection::State::Failed);
    EXPECT_THROW(offer.pc->setRemoteDescription(stranger, "answer"), std::logic_error);
    offer.pc->close();
    offer.pc->onStateChange(nullptr);
}

std::string offerLike() {
    return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=fingerprint:sha-256 00:11\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\n"
           "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=mid:video\r\na=recvonly\r\n";
}

TEST(WebRtcOffer, CreateAndCloseWithoutAnOffer) {
    rtc::initEngine();
    for (int i = 0; i < 5; ++i) {
        auto pc = rtc::PeerConnection::create({});
        pc->addTrack(rtc::VideoTrackInit{});
        pc->createDataChannel("input");
        EXPECT_FALSE(pc->localDescription().has_value());
        EXPECT_THROW(pc->setRemoteDescription(offerLike(), "answer"), std::logic_error);
    }
}

TEST(WebRtcSdp, MsidRewrite) {
    const std::string in = "v=0\r\ns=-\r\na=group:BUNDLE video0 application1\r\n"
                           "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:video0\r\na=msid:a b\r\n"
                           "a=ssrc:42 msid:a b\r\na=ssrc:42 cname:x\r\na=ssrc:43 cname:x\r\n"
                           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\n";
    const std::string want = "v=0\r\ns=-\r\na=group:BUNDLE video0 application1\r\n"
                             "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:video0\r\n"
                             "a=msid:tovrex-stream tovrex-video\r\n"
                             "a=ssrc:42 cname:tovrex-video\r\na=ssrc:42 msid:tovrex-stream tovrex-video\r\n"
                             "a=ssrc:43 cname:x\r\na=ssrc:43 msid:tovrex-stream tovrex-video\r\n"
                             "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\n";
    EXPECT_EQ(rtc::impl::rewriteOfferMsid(in, rtc::VideoTrackInit{}), want);
}

TEST(WebRtcSdp, TrickleLeavesTheIceOptions) {
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"v=0\r\na=ice-options:trickle\r\nm=video 9 X 96\r\n", "v=0\r\nm=video 9 X 96\r\n"},
        {"v=0\r\nm=video 9 X 96\r\na=ice-options:trickle renomination\r\n",
         "v=0\r\nm=video 9 X 96\r\na=ice-options:renomination\r\n"},
        {"v=0\na=ice-options:ice2  trickle\n", "v=0\r\na=ice-options:ice2\r\n"},
        {"v=0\r\na=ice-options:trickles\r\n", "v=0\r\na=ice-options:trickles\r\n"},
        {"v=0\r\na=x-trickle:1\r\n", "v=0\r\na=x-trickle:1\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rtc::impl::withoutTrickle(c.in), c.want) << c.in;
}

TEST(WebRtcSdp, IceUris) {
    using rtc::IceServer;
    struct Case {
        IceServer server;
        std::string uri;
    };
    const Case cases[] = {
        {{"127.0.0.1", 3478, IceServer::Type::Stun, "", "", IceServer::RelayType::TurnUdp},
         "stun://127.0.0.1:3478"},
        {{"::1", 3478, IceServer::Type::Stun, "", "", IceServer::RelayType::TurnUdp}, "stun://[::1]:3478"},
        {{"t.example", 3478, IceServer::Type::Turn, "u", "p", IceServer::RelayType::TurnUdp},
         "turn://u:p@t.example:3478?transport=udp"},
        {{"t.example", 80, IceServer::Type::Turn, "a:b@c", "p/w d%", IceServer::RelayType::TurnTcp},
         "turn://a%3Ab%40c:p%2Fw%20d%25@t.example:80?transport=tcp"},
        {{"t.example", 443, IceServer::Type::Turn, "u", "p", IceServer::RelayType::TurnTls},
         "turns://u:p@t.example:443"},
    };
    for (const auto& c : cases) {
        auto uri = c.server.type == IceServer::Type::Stun ? rtc::impl::stunUri(c.server)
                                                          : rtc::impl::turnUri(c.server);
        EXPECT_EQ(uri, c.uri);
    }
}

} // namespace
