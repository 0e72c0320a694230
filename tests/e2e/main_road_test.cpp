// The main road, end to end: a browser joins the host, sees the screen and works it.
#include "e2e/main_road_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using Event = RecordedEvent;

bool waitForEvent(MainRoad& road, const std::function<bool(const Event&)>& match, Event* found = nullptr,
                  std::chrono::milliseconds timeout = 5s) {
    std::string line;
    bool ok = road.display.waitFor([&](const std::string& l) { return match(parseRecordedEvent(l)); }, line,
                                   nullptr, timeout);
    if (ok && found) *found = parseRecordedEvent(line);
    return ok;
}

bool sizeIs(const json& s, const char* key, int w, int h) {
    return s.contains(key) && s[key].is_object() && s[key].value("w", 0) == w && s[key].value("h", 0) == h;
}

TEST(MainRoad, ABrowserSeesAndWorksTheComputer) {
    if (!std::getenv("TOVREX_IN_NETNS")) GTEST_SKIP() << "browser tests run inside tests/e2e/netns-run";
    MainRoad road;
    std::string error;
    ASSERT_TRUE(road.start(error)) << error;
    json s;

    // Join with the password: the video comes through the relay first.
    ASSERT_TRUE(
        road.waitForStats([](const json& s) { return s.value("relayFramesDecoded", 0) > 0; }, 20s, &s))
        << s.dump() << "\n"
        << road.hostLog();
    EXPECT_TRUE(sizeIs(s, "relaySize", MainRoad::monitorWidth, MainRoad::screenHeight)) << s.dump();

    // Then WebRTC: direct video decoded, "rtc-ok" sent, the input channel open.
    ASSERT_TRUE(road.waitForStats(
        [](const json& s) { return s.value("rtcOkSent", false) && s.value("dcState", "") == "open"; }, 30s,
        &s))
        << s.dump() << "\n"
        << road.hostLog();
    // The page's "rtc-ok" still has the server to cross before the host logs it.
    EXPECT_TRUE(e2e::waitUntil(
        [&] {
            return road.hostLog().find(
                       "[webrtc] the viewer shows the direct video: switching from the server relay") !=
                   std::string::npos;
        },
        10s))
        << road.hostLog();

    // The mouse: a move lands within a pixel of the fraction of monitor 1; a click reaches the client.
    Event e;
    road.eval(jsMouse("mousemove", 0.25, 0.75));
    ASSERT_TRUE(waitForEvent(
        road, [](const Event& e) { return e.kind == "motion"; }, &e));
    road.eval(jsMouse("mousedown", 0.25, 0.75, 0));
    road.eval(jsMouse("mouseup", 0.25, 0.75, 0));
    ASSERT_TRUE(waitForEvent(
        road, [](const Event& e) { return e.kind == "button-down"; }, &e));
    // "button-down B X Y": the pointer where the move put it.
    EXPECT_EQ(e.a, 1);
    EXPECT_LE(std::abs(e.b - 0.25 * (MainRoad::monitorWidth - 1)), 1.0) << e.b;
    EXPECT_LE(std::abs(e.c - 0.75 * (MainRoad::screenHeight - 1)), 1.0) << e.c;
    ASSERT_TRUE(waitForEvent(
        road, [](const Event& e) { return e.kind == "button-up"; }, &e));
    EXPECT_EQ(e.a, 1);

    // Keys and a text with characters outside the keymap.
    road.eval(jsKey("keydown", 65));
    road.eval(jsKey("keyup", 65));
    ASSERT_TRUE(waitForEvent(
        road, [](const Event& e) { return e.kind == "key-down"; }, &e));
    EXPECT_EQ(e.name, "a");
    road.eval(jsPaste("é中"));
    ASSERT_TRUE(waitForEvent(road, [](const Event& e) { return e.kind == "key-down" && e.b == 0xE9; }));
    ASSERT_TRUE(waitForEvent(road, [](const Event& e) { return e.kind == "key-down" && e.b == 0x1004E2D; }));

    // The wheel: one step down.
    road.eval(jsWheel(120));
    ASSERT_TRUE(waitForEvent(road, [](const Event& e) { return e.kind == "button-down" && e.a == 5; }));

    // Monitors: all of them, then the first again; the picture follows.
    ASSERT_TRUE(road.waitForStats(
        [](const json& s) { return s["monitors"].is_object() && s["monitors"]["list"].size() == 2; }, 10s,
        &s))
        << s.dump();
    road.eval("window.tovrexSendVmsg({t: 'mon', i: -1})");
    EXPECT_TRUE(road.waitForStats(
        [](const json& s) {
            return s["monitors"].value("cur", 0) == -1 &&
                   sizeIs(s, "rtcSize", MainRoad::screenWidth, MainRoad::screenHeight);
        },
        15s, &s))
        << s.dump();
    EXPECT_NE(road.hostLog().find("[monitor] switched to all monitors"), std::string::npos);
    road.eval("window.tovrexSendVmsg({t: 'mon', i: 0})");
    EXPECT_TRUE(road.waitForStats(
        [](const json& s) {
            return s["monitors"].value("cur", -1) == 0 &&
                   sizeIs(s, "rtcSize", MainRoad::monitorWidth, MainRoad::screenHeight);
        },
        15s, &s))
        << s.dump();

    // Ping: the pong carries the statistics.
    ASSERT_TRUE(road.waitForStats(
        [](const json& s) {
            const json& p = s["lastPong"];
            return p.is_object() && p.value("fps", 0.0) > 0 && p.value("w", 0) == MainRoad::monitorWidth;
        },
        10s, &s))
        << s.dump();
    const json& pong = s["lastPong"];
    for (const char* key :
         {"ts", "fps", "kbps", "cap", "conv", "enc", "w", "h", "encoder", "capture", "drops", "target"})
        EXPECT_TRUE(pong.contains(key)) << key << " in " << pong.dump();
    EXPECT_GT(pong.value("target", 0), 0);
    EXPECT_FALSE(pong.value("encoder", "").empty());

    // Bad input on both roads injects nothing and keeps the session: the next event the X client
    // sees is the good key sent after them.
    const std::string bad = R"JS((() => {
      const longText = 'x'.repeat(2001);
      const objects = [{}, {x: 0.5}, {t: 5}, {t: 'MM', x: 0.1, y: 0.1}, {t: 'zz'}, {t: 'mm', x: '0.5', y: 0.5},
        {t: 'mm', x: 'NaN', y: 0.5}, {t: 'md', b: 1e300}, {t: 'md', b: -1e300}, {t: 'wh', dy: 1e300},
        {t: 'kd', k: 0}, {t: 'kd', k: 255}, {t: 'kd', k: '65'}, {t: 'txt', s: longText}, {t: 'txt', s: 5}];
      for (const o of objects) { window.tovrexSendInput(o, 'dc'); window.tovrexSendInput(o, 'ws'); }
      for (const text of ['not json', '{', '[1,2]', '"mm"', 'null']) channel.send(text);
      window.tovrexSendText(JSON.stringify({type: 'input', data: 'not an object'}));
      window.tovrexSendText(JSON.stringify({type: 'input'}));
      window.tovrexSendInput({t: 'kd', k: 66}, 'dc');
      window.tovrexSendInput({t: 'ku', k: 66}, 'dc');
      return true;
    })())JS";
    // First everything still on its way from the steps before.
    road.eval(
        "window.tovrexSendInput({t: 'kd', k: 123}, 'dc'); window.tovrexSendInput({t: 'ku', k: 123}, 'dc')");
    ASSERT_TRUE(waitForEvent(road, [](const Event& e) { return e.kind == "key-up" && e.name == "F12"; }));
    road.eval(bad);
    ASSERT_TRUE(waitForEvent(
        road, [](const Event&) { return true; }, &e));
    EXPECT_EQ(e.kind, "key-down");
    EXPECT_EQ(e.name, "b");
    s = road.stats();
    EXPECT_EQ(s.value("state", ""), "joined");
    EXPECT_EQ(s.value("dcState", ""), "open");

    // A join with the right password whose ICE list nests too deep, written raw by the server: the
    // host drops it whole, keeps running and keeps this viewer's session.
    for (std::size_t levels : {65u, 10000u, 200000u}) {
        const std::string inner(levels - 1, '['), close(levels - 1, ']');
        ASSERT_TRUE(road.rig->injectText(R"({"type":"join","from":"deep-viewer","password":")" +
                                         road.password + R"(","iceServers":)" + inner + close + "}"))
            << levels;
        // Server messages are handled in order, so this key comes after the join was handled.
        road.eval(
            "window.tovrexSendInput({t: 'kd', k: 67}, 'ws'); window.tovrexSendInput({t: 'ku', k: 67}, 'ws')");
        ASSERT_TRUE(waitForEvent(road, [](const Event& e) { return e.kind == "key-up" && e.name == "c"; }))
            << levels << " levels";
        s = road.stats();
        EXPECT_EQ(s.value("state", ""), "joined") << levels;
        EXPECT_EQ(s.value("dcState", ""), "open") << levels;
    }
    EXPECT_EQ(road.hostLog().find("deep-viewer"), std::string::npos) << road.hostLog();

    // The viewer draws the cursor itself: the host sends the cursor's shape, which the page decodes and
    // shows; asked again, it comes again.
    road.eval("window.tovrexSendVmsg({t: 'cursor', local: true})");
    ASSERT_TRUE(road.waitForStats([](const json& s) { return s["cursor"].is_object(); }, 10s, &s))
        << s.dump() << "\n"
        << road.hostLog();
    {
        const json cursor = s["cursor"];
        EXPECT_TRUE(s["cursorErrors"].empty()) << s.dump();
        ASSERT_FALSE(cursor.value("hidden", false)) << cursor.dump();
        EXPECT_GE(cursor.value("w", 0), 1);
        EXPECT_LE(cursor.value("w", 0), 256);
        EXPECT_EQ(cursor.value("decodedW", -1), cursor.value("w", 0)) << cursor.dump();
        EXPECT_EQ(cursor.value("decodedH", -1), cursor.value("h", 0)) << cursor.dump();
        EXPECT_EQ(cursor.value("scale", 0.0), 1.0) << cursor.dump();
        const json style = road.eval("window.tovrexCursorStyle()");
        ASSERT_TRUE(style.is_string()) << style.dump();
        EXPECT_EQ(style.get<std::string>().rfind("url(\"data:image/png;base64,", 0), 0u) << style;
        const int shape = cursor.value("shape", 0);
        road.eval("window.tovrexSendVmsg({t: 'cursor', local: true})");
        EXPECT_TRUE(road.waitForStats(
            [&](const json& s) { return s["cursor"].is_object() && s["cursor"].value("shape", 0) > shape; },
            10s, &s))
            << s.dump();
        road.eval("window.tovrexSendVmsg({t: 'cursor', local: false})");
    }

    // Leave while a key and a button are held: the host lets go of both.
    road.eval(jsKey("keydown", 16));
    road.eval(jsMouse("mousedown", 0.5, 0.5, 2));
    ASSERT_TRUE(
        waitForEvent(road, [](const Event& e) { return e.kind == "key-down" && e.name == "Shift_L"; }));
    ASSERT_TRUE(waitForEvent(road, [](const Event& e) { return e.kind == "button-down" && e.a == 3; }));
    road.eval("window.tovrexLeave()");
    ASSERT_TRUE(waitForEvent(
        road, [](const Event& e) { return e.kind == "key-up" && e.name == "Shift_L"; }, nullptr, 10s))
        << road.hostLog();
    ASSERT_TRUE(waitForEvent(road, [](const Event& e) { return e.kind == "button-up" && e.a == 3; }));
}

} // namespace
