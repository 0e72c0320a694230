// The rig itself: routing between a host and the viewer page in the service's message forms,
// relay frames decoded by the page, the record of host messages, and the control port.
#include "e2e/rig_client.h"
#include "rtc/webrtc_harness.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> envelope(const std::string& viewer, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out;
    out.push_back(uint8_t(viewer.size()));
    out.insert(out.end(), viewer.begin(), viewer.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> relayFrame(const std::vector<uint8_t>& au, bool key, uint64_t us) {
    std::vector<uint8_t> payload = {1, uint8_t(key ? 1 : 0)};
    for (int i = 0; i < 8; ++i)
        payload.push_back(uint8_t(us >> (8 * i)));
    payload.insert(payload.end(), au.begin(), au.end());
    return payload;
}

TEST(Rig, RoutesHostAndViewerAndDecodesRelayFrames) {
    e2e::Rig rig(true);
    e2e::TestSocket host(rig.signalPort(), "/host");
    const std::string reg = R"({"id":"123456789","role":"host","type":"register"})";
    ASSERT_TRUE(host.send(reg));
    ASSERT_TRUE(host.waitFor("registered", 5s));

    const int page = rig.openPage("id=123456789&password=secret&autojoin=1&ping=0");
    auto join = host.waitFor("join", 10s);
    ASSERT_TRUE(join);
    const std::string viewer = (*join)["from"];
    EXPECT_EQ((*join)["password"], "secret");
    EXPECT_TRUE((*join)["iceServers"].is_array());

    host.sendJson({{"type", "relay-start"}, {"to", viewer}});
    auto hello = host.waitFor("vmsg", 5s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->dump(), R"({"data":{"t":"hello"},"from":")" + viewer + R"(","type":"vmsg"})");

    host.sendJson({{"type", "hmsg"}, {"to", viewer}, {"data", {{"t", "pong"}, {"ts", 1.5}}}});
    harness::TestEncoder encoder(640, 360, 30, 800);
    std::vector<uint8_t> lastFrame;
    for (int n = 0; n < 20; ++n) {
        bool key = false;
        auto au = encoder.encode(n, false, &key);
        lastFrame = envelope(viewer, relayFrame(au, key, uint64_t(n) * 33333));
        ASSERT_TRUE(host.sendBinary(lastFrame));
    }
    // All twenty must have arrived before the last time stamp is read; decoding may trail behind.
    ASSERT_TRUE(e2e::waitUntil(
        [&] {
            auto s = rig.stats(page);
            return s.value("relayFrames", 0) >= 20 && s.value("relayFramesDecoded", 0) >= 10 &&
                   s.value("pongs", 0) >= 1;
        },
        10s))
        << rig.stats(page).dump();
    auto stats = rig.stats(page);
    EXPECT_EQ(stats["relaySize"]["w"], 640);
    EXPECT_EQ(stats["relayKeyFrames"], 1);
    EXPECT_EQ(stats["lastRelayTimestampUs"], 19 * 33333);
    EXPECT_EQ(stats["pongs"], 1);

    // Viewer to host: input through the server, the key-frame request, binary data.
    rig.eval(page, "tovrexSendInput({t:'kd',k:65}, 'ws')");
    auto input = host.waitFor("input", 5s);
    ASSERT_TRUE(input);
    EXPECT_EQ((*input)["data"]["k"], 65);
    EXPECT_EQ((*input)["from"], viewer);
    rig.eval(page, "tovrexRelayKeyframe()");
    auto ctl = host.waitFor("relay-ctl", 5s);
    ASSERT_TRUE(ctl);
    EXPECT_EQ((*ctl)["op"], "keyframe");

    // Every host message is on record byte for byte.
    auto log = rig.log();
    ASSERT_GE(log.size(), 23u);
    EXPECT_EQ(log[0]["kind"], "text");
    EXPECT_EQ(log[0]["text"], reg);
    const auto& last = log[log.size() - 1];
    EXPECT_EQ(last["kind"], "binary");
    EXPECT_EQ(last["size"], lastFrame.size());

    // The viewer leaves: the host hears "leave" for it.
    rig.eval(page, "tovrexLeave()");
    auto leave = host.waitFor("leave", 5s);
    ASSERT_TRUE(leave);
    EXPECT_EQ((*leave)["from"], viewer);
}

TEST(Rig, ControlPortInjectsDropsAndStopsListening) {
    e2e::Rig rig(false);
    {
        e2e::TestSocket host(rig.signalPort(), "/host");
        host.sendJson({{"type", "register"}, {"role", "host"}, {"id", "1"}});
        ASSERT_TRUE(host.waitFor("registered", 5s));
        EXPECT_TRUE(rig.injectText(R"({"type":"error","code":"device-auth"})"));
        auto error = host.waitFor("error", 5s);
        ASSERT_TRUE(error);
        EXPECT_EQ((*error)["code"], "device-auth");

        EXPECT_TRUE(rig.post("/control/drop-host").value("ok", false));
        EXPECT_TRUE(e2e::waitUntil([&] { return !host.isOpen(); }, 5s));
    }
    // The next "registered" can be changed or withheld.
    rig.post("/control/config", {{"registered", {{"type", "registered"}, {"enrolled", true}}}});
    {
        e2e::TestSocket host(rig.signalPort(), "/host");
        host.sendJson({{"type", "register"}, {"role", "host"}, {"id", "1"}, {"token", "t"}});
        auto registered = host.waitFor("registered", 5s);
        ASSERT_TRUE(registered);
        EXPECT_EQ((*registered)["enrolled"], true);
    }

    rig.post("/control/stop-listening", {{"drop", true}});
    EXPECT_THROW(e2e::TestSocket(rig.signalPort(), "/host"), std::exception);
    rig.post("/control/resume");
    EXPECT_NO_THROW(e2e::TestSocket(rig.signalPort(), "/host"));
    auto state = rig.get("/control/state");
    EXPECT_EQ(state["listening"], true);
}

} // namespace
