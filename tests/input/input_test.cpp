// Input injection against a real Xvfb, checked by what an X client receives.
#include "app/json.h"
#include "input/input.h"
#include "input/log_lines.h"
#include "input/x_test_display.h"
#include "support/log_recorder.h"

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool) clash with its names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

using nlohmann::json;

namespace {

constexpr int screenW = 1280, screenH = 720;

XTestDisplay* display = nullptr;
Display* probe = nullptr; // our own connection, to ask the server for pointer and key state

using Event = RecordedEvent;

void send(const json& message) {
    handleInputMessage(message.dump());
}

// Presses and releases F12 and waits for it: every event injected before it has arrived.
std::vector<std::string> sync() {
    send({{"t", "kd"}, {"k", 0x7B}});
    send({{"t", "ku"}, {"k", 0x7B}});
    std::vector<std::string> before;
    std::string line;
    EXPECT_TRUE(display->waitFor(
        [](const std::string& l) {
            return parseRecordedEvent(l).kind == "key-up" && parseRecordedEvent(l).name == "F12";
        },
        line, &before));
    // The key-down of F12 belongs to the marker.
    if (!before.empty() && parseRecordedEvent(before.back()).name == "F12") before.pop_back();
    return before;
}

std::vector<Event> eventsUntilSync() {
    std::vector<Event> events;
    for (const std::string& l : sync())
        events.push_back(parseRecordedEvent(l));
    return events;
}

unsigned pointerButtons() {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(probe, DefaultRootWindow(probe), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
}

int keysDown() {
    char keys[32];
    XQueryKeymap(probe, keys);
    int n = 0;
    for (char k : keys)
        n += __builtin_popcount(static_cast<unsigned char>(k));
    return n;
}

// A key pressed and released by the viewer arrives as one down and up of the keysym.
void expectKeyTap(double vk, const char* keysym) {
    send({{"t", "kd"}, {"k", vk}});
    send({{"t", "ku"}, {"k", vk}});
    std::vector<Event> events = eventsUntilSync();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "key-down");
    EXPECT_EQ(events[0].name, keysym);
    EXPECT_EQ(events[1].kind, "key-up");
    EXPECT_EQ(events[1].a, events[0].a);
}

class InputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        display = new XTestDisplay;
        ASSERT_TRUE(display->start(screenW, screenH));
        probe = XOpenDisplay(nullptr);
        ASSERT_NE(probe, nullptr);
    }
    static void TearDownTestSuite() {
        if (probe) XCloseDisplay(probe);
        delete display;
    }
    void SetUp() override {
        setDryInput(false);
        releaseHeldInput();
        setInputRect(0, 0, 0, 0);
        sync();
    }
    void TearDown() override {
        setDryInput(false);
        releaseHeldInput();
    }
};

TEST_F(InputTest, MovesLandOnTheRequestedFractionOfTheInputRect) {
    struct Case {
        int left, top, width, height; // 0 size: the primary screen
        double x, y;
        double ex, ey;
    };
    const Case cases[] = {
        {100, 50, 400, 300, 0, 0, 100, 50},
        {100, 50, 400, 300, 0.5, 0.25, 100 + 399 * 0.5, 50 + 299 * 0.25},
        {100, 50, 400, 300, 1, 1, 499, 349},
        {100, 50, 400, 300, 1.7, -3, 499, 50},
        {100, 50, 400, 300, 1e300, -1e300, 499, 50},
        {640, 0, 640, 720, 0.3, 0.9, 640 + 639 * 0.3, 719 * 0.9},
        {0, 0, 0, 0, 0.5, 0.5, 1279 * 0.5, 719 * 0.5},
        {0, 0, 0, 0, 0.01, 0.99, 1279 * 0.01, 719 * 0.99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        setInputRect(c.left, c.top, c.width, c.height);
        send({{"t", "mm"}, {"x", c.x}, {"y", c.y}});
        std::vector<Event> events = eventsUntilSync();
        ASSERT_FALSE(events.empty());
        const Event& last = events.back();
        EXPECT_EQ(last.kind, "motion");
        EXPECT_LE(std::abs(last.a - c.ex), 1.0);
        EXPECT_LE(std::abs(last.b - c.ey), 1.0);
    }
}

TEST_F(InputTest, ButtonsAndWheelReachTheClient) {
    struct Case {
        json message;
        std::vector<std::pair<std::string, long>> expected; // kind, X button
    };
    const Case cases[] = {
        {{{"t", "md"}}, {{"button-down", 1}}},
        {{{"t", "mu"}}, {{"button-up", 1}}},
        {{{"t", "md"}, {"b", 1}}, {{"button-down", 2}}},
        {{{"t", "mu"}, {"b", 1}}, {{"button-up", 2}}},
        {{{"t", "md"}, {"b", 2}}, {{"button-down", 3}}},
        {{{"t", "mu"}, {"b", 2.9}}, {{"button-up", 3}}},
        {{{"t", "md"}, {"b", 5}}, {{"button-down", 1}}},
        {{{"t", "mu"}, {"b", -4}}, {{"button-up", 1}}},
        {{{"t", "wh"}, {"dy", 3}}, {{"button-down", 5}, {"button-up", 5}}},
        {{{"t", "wh"}, {"dy", -1}}, {{"button-down", 4}, {"button-up", 4}}},
        {{{"t", "wh"}, {"dx", 2}}, {{"button-down", 7}, {"button-up", 7}}},
        {{{"t", "wh"}, {"dx", -2}}, {{"button-down", 6}, {"button-up", 6}}},
        {{{"t", "wh"}, {"dy", 0}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.dump());
        send(c.message);
        std::vector<Event> events = eventsUntilSync();
        ASSERT_EQ(events.size(), c.expected.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].kind, c.expected[i].first);
            EXPECT_EQ(events[i].a, c.expected[i].second);
        }
    }
    EXPECT_EQ(pointerButtons(), 0u);
}

TEST_F(InputTest, VirtualKeysArriveAsTheirKeysyms) {
    struct Case {
        double vk;
        const char* keysym;
    };
    const Case cases[] = {
        {0x41, "a"},           {0x5A, "z"},
        {0x30, "0"},           {0x39, "9"},
        {0x70, "F1"},          {0x87, "F24"}, // not in the server's keymap: borrowed keycode
        {0x25, "Left"},        {0x28, "Down"},
        {0x24, "Home"},        {0x2E, "Delete"},
        {0x0D, "Return"},      {0x1B, "Escape"},
        {0xA3, "Control_R"},   {0xA1, "Shift_R"},
        {0xA4, "Alt_L"},       {0x5B, "Super_L"},
        {0xBA, "semicolon"},   {0xBF, "slash"},
        {0xDE, "apostrophe"},  {0xC0, "grave"},
        {0x6A, "KP_Multiply"}, {65.9, "a"}, // a fraction is cut toward zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keysym);
        expectKeyTap(c.vk, c.keysym);
    }
    EXPECT_EQ(keysDown(), 0);
}

TEST_F(InputTest, TextArrivesAsUnicodeKeysymsAndTheKeymapIsRestored) {
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(probe, &minCode, &maxCode);
    const std::vector<KeySym> borrowed = {0xE9, 0x1004E2D, 0x101F600};
    auto keymapHasBorrowed = [&] {
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(probe, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &per);
        bool found = false;
        for (int i = 0; i < (maxCode - minCode + 1) * per; ++i)
            found = found || std::find(borrowed.begin(), borrowed.end(), syms[i]) != borrowed.end();
        XFree(syms);
        return found;
    };
    ASSERT_FALSE(keymapHasBorrowed());

    send({{"t", "txt"}, {"s", "aB é中\r\n!😀"}});
    std::vector<long> typed;
    for (const Event& e : eventsUntilSync())
        if (e.kind == "key-down" && e.name != "Shift_L") typed.push_back(e.b);
    const std::vector<long> expected = {'a', 'B', ' ', 0xE9, 0x1004E2D, 0xFF0D, '!', 0x101F600};
    EXPECT_EQ(typed, expected);

    // The borrowed keycodes go back once typing pauses.
    bool restored = false;
    for (int i = 0; i < 60 && !restored; ++i) {
        restored = !keymapHasBorrowed();
        if (!restored) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(restored);
}

TEST_F(InputTest, LongTextWithManyCharactersOutsideTheKeymap) {
    std::u32string chars;
    std::string text;
    for (char32_t cp = 0x4E00; text.size() + 3 <= 120; ++cp) {
        chars.push_back(cp);
        text += static_cast<char>(0xE0 | (cp >> 12));
        text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (cp & 0x3F));
    }
    send({{"t", "txt"}, {"s", text}});
    std::vector<long> typed;
    for (const Event& e : eventsUntilSync())
        if (e.kind == "key-down") typed.push_back(e.b);
    ASSERT_EQ(typed.size(), chars.size());
    for (std::size_t i = 0; i < chars.size(); ++i)
        EXPECT_EQ(typed[i], static_cast<long>(0x1000000 | chars[i]));
}

// UTF-8 of count distinct CJK characters from first on.
std::string cjkText(char32_t first, int count) {
    std::string text;
    for (char32_t cp = first; cp < first + static_cast<char32_t>(count); ++cp) {
        text += static_cast<char>(0xE0 | (cp >> 12));
        text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return text;
}

TEST_F(InputTest, EventsAfterATextKeepTheirPlaceOnBothRoads) {
    // Characters outside the keymap: the typing waits for the keymap changes to settle.
    onInputChannelMessage(rtc::Message(json{{"t", "txt"}, {"s", "中文a"}}.dump()));
    send({{"t", "md"}});
    send({{"t", "mu"}});
    onInputChannelMessage(rtc::Message(std::string(R"({"t":"kd","k":66})")));
    send({{"t", "txt"}, {"s", "é"}});
    onInputChannelMessage(rtc::Message(std::string(R"({"t":"ku","k":66})")));
    std::vector<std::string> seen;
    for (const Event& e : eventsUntilSync())
        if (e.kind != "key-up")
            seen.push_back(e.kind + " " + (e.kind == "key-down" ? e.name : std::to_string(e.a)));
    EXPECT_EQ(seen,
              (std::vector<std::string>{"key-down U4E2D", "key-down U6587", "key-down a", "button-down 1",
                                        "button-up 1", "key-down b", "key-down eacute"}));
    EXPECT_EQ(keysDown(), 0);
}

TEST_F(InputTest, LongTextsNeitherHoldTheCallersNorTheLockAndTheReleaseStopsThem) {
    // Twenty messages of 2,000 bytes of distinct characters: far more than a keymap's spare keycodes,
    // so they are typed batch after batch, with pauses between.
    constexpr int texts = 20, perText = 666;
    for (int i = 0; i < texts; ++i)
        send({{"t", "txt"}, {"s", cjkText(0x4E00 + i * perText, perText)}});
    // Every call above has returned; the typing has begun.
    std::string line;
    ASSERT_TRUE(display->waitFor(
        [](const std::string& l) { return parseRecordedEvent(l).kind == "key-down"; }, line));
    setInputRect(0, 0, 0, 0); // takes the input lock while the text is being typed
    send({{"t", "kd"}, {"k", 0x7A}});
    send({{"t", "ku"}, {"k", 0x7A}});
    send({{"t", "txt"}, {"s", "zz"}});
    releaseHeldInput();

    int typed = 1;
    std::vector<std::string> order;
    for (const Event& e : eventsUntilSync()) {
        if (e.kind != "key-down") continue;
        if (e.b >= 0x1004E00 && e.b < 0x1004E00 + texts * perText) {
            ++typed;
            order.push_back("text");
        } else {
            order.push_back(e.name);
        }
    }
    EXPECT_LT(typed, texts * perText) << "the release stopped the typing";
    // F11, queued after the texts, comes after whatever of them was typed; the queued "zz" never comes.
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.back(), "F11");
    EXPECT_EQ(std::count(order.begin(), order.end(), "F11"), 1);
    EXPECT_EQ(std::count(order.begin(), order.end(), "z"), 0);
    EXPECT_EQ(keysDown(), 0);
}

TEST_F(InputTest, KeypadKeysActAsTheViewersKeyWhateverTheHostsNumLock) {
    const unsigned numLock = XkbKeysymToModifiers(probe, XK_Num_Lock);
    ASSERT_NE(numLock, 0u);
    auto locked = [&] {
        XkbStateRec state{};
        XkbGetState(probe, XkbUseCoreKbd, &state);
        return (state.locked_mods & numLock) != 0;
    };
    struct Case {
        int vk;
        const char* keysym;
    };
    const Case cases[] = {
        {0x60, "KP_0"},   {0x61, "KP_1"},        {0x62, "KP_2"},       {0x63, "KP_3"},
        {0x64, "KP_4"},   {0x65, "KP_5"},        {0x66, "KP_6"},       {0x67, "KP_7"},
        {0x68, "KP_8"},   {0x69, "KP_9"},        {0x6E, "KP_Decimal"}, {0x6A, "KP_Multiply"},
        {0x6B, "KP_Add"}, {0x6D, "KP_Subtract"}, {0x6F, "KP_Divide"},  {0x24, "Home"},
        {0x2D, "Insert"}, {0x21, "Prior"},
    };
    for (bool on : {false, true, false}) {
        XkbLockModifiers(probe, XkbUseCoreKbd, numLock, on ? numLock : 0);
        XSync(probe, False);
        ASSERT_EQ(locked(), on);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.keysym) + (on ? " with NumLock" : " without NumLock"));
            expectKeyTap(c.vk, c.keysym);
        }
        EXPECT_EQ(locked(), on) << "the host's NumLock is left as it was";
    }
    EXPECT_EQ(keysDown(), 0);
}

TEST_F(InputTest, ReleaseHeldInputLetsGoOfKeysAndButtons) {
    send({{"t", "kd"}, {"k", 0xA0}});
    send({{"t", "kd"}, {"k", 0x41}});
    send({{"t", "kd"}, {"k", 0x41}}); // repeat: held once
    send({{"t", "kd"}, {"k", 0x86}}); // F23 on a borrowed keycode
    send({{"t", "md"}, {"b", 2}});
    // Many different numbers all act as the left button.
    for (int b = 3; b < 2000; ++b)
        send({{"t", "md"}, {"b", b}});
    sync();
    EXPECT_NE(pointerButtons(), 0u);
    EXPECT_EQ(keysDown(), 3);

    releaseHeldInput();
    std::vector<Event> events = eventsUntilSync();
    std::vector<std::string> ups;
    for (const Event& e : events)
        ups.push_back(e.kind + " " + (e.kind == "key-up" ? e.name : std::to_string(e.a)));
    // Shift is still down when the A key goes up: keys go in ascending order, as designed.
    EXPECT_EQ(ups, (std::vector<std::string>{"key-up A", "key-up F23", "key-up Shift_L", "button-up 1",
                                             "button-up 3"}));
    EXPECT_EQ(pointerButtons(), 0u);
    EXPECT_EQ(keysDown(), 0);

    // Nothing is left to release.
    releaseHeldInput();
    EXPECT_TRUE(sync().empty());
}

TEST_F(InputTest, DryInputLogsInsteadOfInjecting) {
    setDryInput(true);
    LogLines log;
    send({{"t", "mm"}, {"x", 0.5}, {"y", 0.5}});
    send({{"t", "md"}, {"b", 2}});
    send({{"t", "wh"}, {"dy", 7}});
    send({{"t", "kd"}, {"k", 65}});
    send({{"t", "txt"}, {"s", "hé😀"}});
    send({{"t", "txt"}, {"s", "a\n[input] forged"}});
    // The release drops text still queued: the texts are waited for first.
    ASSERT_TRUE(log.waitFor("[input] text \"a\\x0a[input] forged\" (16 UTF-16 units)"));
    releaseHeldInput();
    setDryInput(false);
    for (const char* line :
         {"[input] mouse flags=0xc001 x=32768 y=32768 data=0", "[input] mouse flags=0x8 x=0 y=0 data=0",
          "[input] mouse flags=0x800 x=0 y=0 data=-120", "[input] key down 65",
          "[input] text \"hé😀\" (4 UTF-16 units)", "[input] key up 65",
          "[input] mouse flags=0x10 x=0 y=0 data=0"})
        EXPECT_TRUE(log.has(line)) << line;
    EXPECT_TRUE(sync().empty());
    EXPECT_EQ(pointerButtons(), 0u);
}

TEST_F(InputTest, BadInputInjectsNothingOnBothRoads) {
    const std::string longText(2001, 'x');
    const std::vector<std::string> texts = {
        "not json",
        "{",
        "",
        "[1,2]",
        "\"mm\"",
        "42",
        "null",
        "{}",
        R"({"x":0.5,"y":0.5})",
        R"({"t":5,"x":0.5})",
        R"({"t":null})",
        R"({"t":"MM","x":0.1,"y":0.1})",
        R"({"t":"zz"})",
        R"({"t":"mm","x":"0.5","y":0.5})",
        R"({"t":"mm","x":0.2,"y":"NaN"})",
        R"({"t":"mm","x":[0.1],"y":0.1})",
        R"({"t":"mm","x":null,"y":0.1})",
        R"({"t":"mm","x":NaN,"y":0.1})",
        R"({"t":"md","b":1e300})",
        R"({"t":"md","b":-1e300})",
        R"({"t":"md","b":"0"})",
        R"({"t":"md","b":99999999999999999999})",
        R"({"t":"md","b":4294967296})",
        R"({"t":"mu","b":{}})",
        R"({"t":"wh","dy":1e300})",
        R"({"t":"wh","dy":-1e300})",
        R"({"t":"wh","dy":"NaN"})",
        R"({"t":"wh","dy":0})",
        R"({"t":"wh","dy":1,"dx":"1"})",
        R"({"t":"kd","k":0})",
        R"({"t":"kd","k":255})",
        R"({"t":"kd","k":-1})",
        R"({"t":"kd","k":1e300})",
        R"({"t":"kd","k":-1e300})",
        R"({"t":"kd","k":"65"})",
        R"({"t":"kd","k":65e10})",
        R"({"t":"kd","k":0.5})",
        R"({"t":"kd"})",
        R"({"t":"txt","s":""})",
        R"({"t":"txt","s":")" + longText + R"("})",
        R"({"t":"txt","s":5})",
        R"({"t":"txt","s":["a"]})",
        R"({"t":"txt"})",
        // Nested deeper than 64 levels (the message is level 1): refused whole, the valid key with it.
        R"({"t":"kd","k":65,"x":)" + std::string(64, '[') + std::string(64, ']') + "}",
        R"({"t":"kd","k":65,"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}",
    };
    auto quiet = std::make_unique<testsupport::LogRecorder>(); // the drops are logged, not asserted here
    for (const std::string& text : texts) {
        handleInputMessage(text);
        onInputChannelMessage(rtc::Message(text));
        json parsed = parseOutsideJson(text); // as a server message carries it
        if (!parsed.is_discarded()) handleInputMessage(parsed);
    }
    // Binary data-channel messages are not input, however valid their bytes.
    const std::string valid = R"({"t":"kd","k":65})";
    onInputChannelMessage(rtc::Message(rtc::Binary(valid.begin(), valid.end())));
    quiet.reset();
    EXPECT_TRUE(sync().empty());
    EXPECT_EQ(pointerButtons(), 0u);
    EXPECT_EQ(keysDown(), 0);

    // The data channel still works afterwards.
    onInputChannelMessage(rtc::Message(std::string(R"({"t":"md","b":2})")));
    onInputChannelMessage(rtc::Message(std::string(R"({"t":"mu","b":2})")));
    std::vector<Event> events = eventsUntilSync();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "button-down");
    EXPECT_EQ(events[0].a, 3);
}

TEST_F(InputTest, ConcurrentRoadsKeepEachMessageWhole) {
    auto road = [](bool channel) {
        for (int i = 0; i < 200; ++i) {
            std::string text = json{{"t", "mm"}, {"x", (i % 100) / 100.0}, {"y", 0.5}}.dump();
            if (channel)
                onInputChannelMessage(rtc::Message(text));
            else
                handleInputMessage(text);
        }
    };
    std::thread a(road, true), b(road, false);
    std::thread c([] {
        for (int i = 0; i < 200; ++i)
            setInputRect(0, 0, 640 + i, 720);
    });
    a.join();
    b.join();
    c.join();
    for (const Event& e : eventsUntilSync()) {
        EXPECT_EQ(e.kind, "motion");
        EXPECT_LE(std::abs(e.b - 359.5), 1.0);
    }
}

} // namespace
