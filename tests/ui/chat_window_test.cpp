// The chat window process (tovrex --chat-ui) on a private Xvfb display with openbox managing it, fed
// through its two sockets as the host feeds it, typed at and clicked with xdotool.
#include "chat_test_util.h"
#include "support/test_user.h"
#include "support/xvfb.h"
#include "ui_test_util.h"

#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace chattest;
using nlohmann::json;

constexpr int dockHeight = 40; // a panel along the bottom, so the work area is not the screen

json show(const std::string& title) {
    return {{"cmd", "show"}, {"text", title}};
}
json line(int kind, const std::string& head, const std::string& text, bool flash = false) {
    json command = {{"cmd", "line"}, {"kind", kind}, {"head", head}, {"text", text}};
    if (flash) command["flash"] = true;
    return command;
}

// Where text of one colour lies in a picture of 4-byte pixels (blue, green, red, unused), as drawn
// with its edges smoothed: the pixels close to that colour, and their mean column as a share of the
// width.
struct Ink {
    int pixels = 0;
    double where = 0;
};
Ink inkOf(const std::string& picture, int width, int red, int green, int blue) {
    Ink ink;
    double columns = 0;
    const std::size_t count = picture.size() / 4;
    for (std::size_t i = 0; i < count; ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(picture.data()) + 4 * i;
        if (std::abs(p[2] - red) + std::abs(p[1] - green) + std::abs(p[0] - blue) > 30) continue;
        ++ink.pixels;
        columns += static_cast<double>(i % static_cast<std::size_t>(width));
    }
    if (ink.pixels) ink.where = columns / ink.pixels / width;
    return ink;
}

class ChatWindowOnXvfb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(xvfb.start("1024x768x24")) << "Xvfb did not start";
        char pattern[] = "/tmp/tovrex-chat-ui-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        folder = pattern;
        std::filesystem::create_directories(folder + "/gtk-3.0");
        std::ofstream(folder + "/gtk-3.0/settings.ini") << "[Settings]\ngtk-enable-animations=0\n";
        x = new XServer(xvfb.display());
        // The panel is there before the window manager: windows mapped while it starts up may be
        // missed, those it finds at its start are not. Once the work area leaves room for the panel,
        // it manages windows.
        addDock();
        // The window manager with its stock settings, none of this account's.
        windowManager =
            spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + xvfb.display(), "XDG_CONFIG_HOME=" + folder});
        ASSERT_GT(windowManager, 0);
        ASSERT_TRUE(eventually([] {
            return x->workArea() == Rect{0, 0, 1024, 768 - dockHeight};
        })) << "openbox did not start, or left no room for the panel";
        ASSERT_EQ(xvfb.run({"xdotool", "mousemove", "0", "0"}), 0);
    }
    static void TearDownTestSuite() {
        delete x;
        x = nullptr;
        if (windowManager > 0) {
            kill(windowManager, SIGTERM);
            waitpid(windowManager, nullptr, 0);
        }
        xvfb.stop();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    static void addDock() {
        Display* d = x->display();
        Window dock =
            XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 768 - dockHeight, 1024, dockHeight, 0, 0, 0);
        Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
        XChangeProperty(d, dock, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&type), 1);
        long strut[12] = {0, 0, 0, dockHeight, 0, 0, 0, 0, 0, 0, 0, 1023};
        XChangeProperty(d, dock, XInternAtom(d, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(strut), 12);
        XChangeProperty(d, dock, XInternAtom(d, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(strut), 4);
        XMapWindow(d, dock);
        XSync(d, False);
    }

    static std::unique_ptr<ChatHost> startWindow(std::vector<std::string> environment = {}) {
        auto host = std::make_unique<ChatHost>();
        // GTK's settings from the test's folder: no animations, so a picture, once painted, stays.
        environment.push_back("XDG_CONFIG_HOME=" + folder);
        EXPECT_TRUE(host->start(UI_PROGRAM, xvfb.display(), environment));
        return host;
    }
    // The chat window of that process, once the window manager shows it normally.
    static Window shownWindow(ChatHost& host) {
        Window window = 0;
        EXPECT_TRUE(eventually([&] {
            window = x->findWindow(host.pid(), "VemkaChat");
            return window && x->viewable(window) && x->wmState(window) == NormalState;
        })) << "the chat window was not shown";
        return window;
    }
    static Window showWindow(ChatHost& host, const std::string& title) {
        EXPECT_TRUE(host.send({show(title)}));
        return shownWindow(host);
    }
    // Where the frame's bottom-right corner belongs: 20 pixels inside the work area's.
    static bool atCorner(Window window) {
        const Rect frame = x->frame(window), area = x->workArea(), client = x->clientArea(window);
        return frame.x + frame.width == area.x + area.width - 20 &&
               frame.y + frame.height == area.y + area.height - 20 && client.width == 380 &&
               client.height == 420;
    }
    // Into the input box, clicked first: the window never takes the focus by itself, but does on a
    // click; and a click on a button leaves the keyboard focus on the button.
    static void typeInto(Window window, const std::string& text) {
        clickInput(window);
        ASSERT_TRUE(eventually([&] { return x->active() == window; })) << "a click gave no focus";
        ASSERT_EQ(xvfb.run({"xdotool", "type", "--delay", "2", "--", text}), 0);
    }
    // Characters outside the keyboard map through GTK's own input method (Ctrl+Shift+U, hex,
    // space): xdotool's remapping of a spare key for each can race with the program's reading.
    static void typeCharacter(Window window, const std::string& hex) {
        press(window, "ctrl+shift+u");
        ASSERT_EQ(xvfb.run({"xdotool", "type", "--delay", "2", "--", hex}), 0);
        ASSERT_EQ(xvfb.run({"xdotool", "key", "space"}), 0);
    }
    static void press(Window window, const std::string& key) {
        ASSERT_EQ(xvfb.run({"xdotool", "windowfocus", "--sync", std::to_string(window)}), 0);
        ASSERT_EQ(xvfb.run({"xdotool", "key", key}), 0);
    }
    // Client coordinates of the buttons: the layout's 8-pixel margins, 28-pixel rows.
    static void click(Window window, int x, int fromBottom) {
        const Rect client = ChatWindowOnXvfb::x->clientArea(window);
        ASSERT_EQ(xvfb.run({"xdotool", "mousemove", "--sync", "--window", std::to_string(window),
                            std::to_string(x < 0 ? client.width + x : x),
                            std::to_string(client.height - fromBottom), "click", "1"}),
                  0);
        ASSERT_EQ(xvfb.run({"xdotool", "mousemove", "0", "0"}), 0);
    }
    static void clickInput(Window window) { click(window, 8 + 30, 8 + 28 + 14); }
    static void clickSend(Window window) { click(window, -(8 + 32), 8 + 28 + 14); }
    static void clickDisconnect(Window window) { click(window, -(8 + 42), 8 + 14); }

    static std::string picture(Window window) {
        const Rect client = x->clientArea(window);
        return x->pixels(window, {0, 0, client.width, client.height});
    }
    // What a sample shows once painting has stopped: the same for a quarter of a second on end
    // (new text is laid out and painted in idle steps, each far shorter than that).
    template <class Sample> static std::string settled(Sample sample) {
        std::string before = sample(), now;
        auto since = Clock::now();
        EXPECT_TRUE(eventually([&] {
            now = sample();
            if (now != before) since = Clock::now();
            before = now;
            return Clock::now() - since >= std::chrono::milliseconds(250);
        }));
        return now;
    }
    // Once the history box has been painted (its background colour fills it), as it stops changing.
    static std::string settledPicture(Window window) {
        EXPECT_TRUE(eventually([&] { return inkOf(picture(window), 1, 250, 250, 250).pixels > 10000; }))
            << "never painted";
        return settled([&] { return picture(window); });
    }
    static std::string settledPixels(Window window, const Rect& part) {
        EXPECT_TRUE(eventually([&] {
            return inkOf(x->pixels(window, part), 1, 250, 250, 250).pixels > 10000;
        })) << "never painted";
        return settled([&] { return x->pixels(window, part); });
    }
    // No window of an earlier test in this process holds the focus (the window manager would hand
    // it on to this test's window when that one goes).
    void SetUp() override {
        ASSERT_TRUE(eventually([] { return x->active() == 0; }));
    }

    static inline testsupport::Xvfb xvfb;
    static inline std::string folder;
    static inline pid_t windowManager = -1;
    static inline XServer* x = nullptr;
};

TEST_F(ChatWindowOnXvfb, ShowPutsItAboveAtTheWorkAreasCornerWithoutTakingTheFocus) {
    auto host = startWindow();
    const Window window = showWindow(*host, "Palvane - 遠端連線中：臨時連線（ID + 密碼）");
    EXPECT_TRUE(eventually([&] { return atCorner(window); }))
        << "frame " << x->frame(window).x << "," << x->frame(window).y << " " << x->frame(window).width << "x"
        << x->frame(window).height;
    const auto state = x->atoms(window, "_NET_WM_STATE");
    EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE"), state.end());
    EXPECT_EQ(x->userTime(window), 0);
    EXPECT_NE(x->active(), window);
    EXPECT_EQ(x->utf8(window, "_NET_WM_NAME"), "Palvane - 遠端連線中：臨時連線（ID + 密碼）");
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(x->display(), window, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 300);
    EXPECT_EQ(hints.min_height, 240);

    // The host going ends the window process, with 0.
    host->hangUp();
    EXPECT_EQ(host->exitCode(), 0);
}

// A program file of another release than its host reads nothing it says and shows nothing.
TEST_F(ChatWindowOnXvfb, AHostOfAnotherProtocolEndsTheWindowModeWithCode3) {
    ChatHost host;
    EXPECT_TRUE(host.start(UI_PROGRAM, xvfb.display(), {"XDG_CONFIG_HOME=" + folder}, uiProtocol + 1));
    EXPECT_TRUE(host.send({show("Palvane - another release")}));
    EXPECT_EQ(host.exitCode(), 3);
    EXPECT_EQ(x->findWindow(host.pid(), "VemkaChat"), 0u);
}

TEST_F(ChatWindowOnXvfb, WhatIsTypedIsSentWithEnterOrTheSendButton) {
    auto host = startWindow();
    const Window window = showWindow(*host, "Palvane - typing");
    typeInto(window, "hello ");
    typeCharacter(window, "4f60");
    typeCharacter(window, "597d");
    press(window, "Return");
    EXPECT_EQ(host->nextEvent(), R"({"ev":"send","text":"hello 你好"})");

    press(window, "Return"); // nothing typed: nothing sent
    typeInto(window, "   ");
    clickSend(window);
    EXPECT_EQ(host->nextEvent(), R"({"ev":"send","text":"   "})"); // blanks only are sent as they are

    // 1,000 UTF-16 units: a character outside the BMP takes two, and what does not fit is refused.
    typeInto(window, std::string(998, 'a'));
    typeCharacter(window, "1f600");
    typeInto(window, "b");
    press(window, "Return");
    EXPECT_EQ(host->nextEvent(), json({{"ev", "send"}, {"text", std::string(998, 'a') + "😀"}}).dump());
    typeInto(window, std::string(999, 'a'));
    typeCharacter(window, "1f600");
    press(window, "Return");
    EXPECT_EQ(host->nextEvent(), json({{"ev", "send"}, {"text", std::string(999, 'a')}}).dump());
}

TEST_F(ChatWindowOnXvfb, DisconnectIsReportedOnlyAfterYesAndOnlyDuringASession) {
    auto host = startWindow({"TOVREX_CHAT_HIDE_MS=600000"});
    const Window window = showWindow(*host, "Palvane - disconnect");
    auto confirmBox = [&] {
        Window box = 0;
        EXPECT_TRUE(eventually([&] {
            box = x->findTransientFor(window);
            return box && x->viewable(box);
        })) << "no confirm box";
        return box;
    };
    clickDisconnect(window);
    Window box = confirmBox();
    EXPECT_EQ(x->utf8(box, "_NET_WM_NAME"), "Palvane");
    press(box, "alt+n");
    ASSERT_TRUE(eventually([&] { return x->findTransientFor(window) == 0; }));
    clickDisconnect(window);
    press(confirmBox(), "alt+y");
    EXPECT_EQ(host->nextEvent(), R"({"ev":"disconnect"})"); // the first event: "no" sent nothing

    // Ended: the window says so, stays for now, and its button asks nothing.
    ASSERT_TRUE(host->send({{{"cmd", "hide"}}}));
    EXPECT_TRUE(eventually([&] { return x->utf8(window, "_NET_WM_NAME") == "Palvane - 已無遠端連線"; }));
    EXPECT_TRUE(x->viewable(window));
    clickDisconnect(window);
    typeInto(window, "x");
    press(window, "Return");
    EXPECT_EQ(host->nextEvent(), R"({"ev":"send","text":"x"})");
    XSync(x->display(), False);
    EXPECT_EQ(x->findTransientFor(window), 0u);

    // A new session within the wait: the same window asks again.
    ASSERT_TRUE(host->send({show("Palvane - again")}));
    EXPECT_TRUE(eventually([&] { return x->utf8(window, "_NET_WM_NAME") == "Palvane - again"; }));
    clickDisconnect(window);
    press(confirmBox(), "alt+y");
    EXPECT_EQ(host->nextEvent(), R"({"ev":"disconnect"})");
}

TEST_F(ChatWindowOnXvfb, TheCloseButtonMinimisesAndAFlashBringsItBackWhereItWasWithoutTheFocus) {
    auto host = startWindow();
    const Window window = showWindow(*host, "Palvane - flash");
    ASSERT_TRUE(eventually([&] { return atCorner(window); }));
    ASSERT_EQ(xvfb.run({"xdotool", "windowmove", "--sync", std::to_string(window), "100", "100"}), 0);
    Rect moved;
    ASSERT_TRUE(eventually([&] {
        const Rect now = x->frame(window);
        const bool settled = now == moved && !atCorner(window);
        moved = now;
        return settled;
    }));

    ASSERT_TRUE(uitest::closeLikeAWindowManager(xvfb.display(), window));
    ASSERT_TRUE(eventually([&] { return x->wmState(window) == IconicState; })) << "not minimised";
    ASSERT_TRUE(host->send({line(1, "對方 10:00", "在嗎？", true)}));
    ASSERT_TRUE(eventually([&] { return x->wmState(window) == NormalState && x->viewable(window); }))
        << "the flash did not restore it";
    EXPECT_TRUE(eventually([&] { return x->urgent(window); }));
    EXPECT_EQ(x->userTime(window), 0);
    EXPECT_NE(x->active(), window);
    EXPECT_TRUE(eventually([&] { return x->frame(window) == moved; }))
        << "moved " << moved.x << "," << moved.y << " " << moved.width << "x" << moved.height << " now "
        << x->frame(window).x << "," << x->frame(window).y << " " << x->frame(window).width << "x"
        << x->frame(window).height;
    const auto state = x->atoms(window, "_NET_WM_STATE");
    EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE"), state.end());

    // Shown for a session while minimised: back at the corner.
    ASSERT_TRUE(uitest::closeLikeAWindowManager(xvfb.display(), window));
    ASSERT_TRUE(eventually([&] { return x->wmState(window) == IconicState; }));
    ASSERT_TRUE(host->send({show("Palvane - back")}));
    EXPECT_TRUE(eventually([&] { return x->wmState(window) == NormalState && atCorner(window); }))
        << x->wmState(window) << " " << x->frame(window).x << "," << x->frame(window).y << " "
        << x->viewable(window);
    EXPECT_NE(x->active(), window);
}

TEST_F(ChatWindowOnXvfb, AfterTheSessionEndsTheWindowHidesOnceTheWaitIsOver) {
    auto host = startWindow({"TOVREX_CHAT_HIDE_MS=100"});
    const Window window = showWindow(*host, "Palvane - hide");
    ASSERT_TRUE(host->send({line(0, "", "10:00 遠端連線已結束。"), {{"cmd", "hide"}}}));
    EXPECT_TRUE(eventually([&] { return !x->viewable(window) && x->wmState(window) != NormalState; }));
    // Still there: the next session shows it again at the corner.
    ASSERT_TRUE(host->send({show("Palvane - next")}));
    EXPECT_EQ(shownWindow(*host), window);
    EXPECT_TRUE(eventually([&] { return atCorner(window); }));
}

TEST_F(ChatWindowOnXvfb, LinesAppearClearEmptiesAndLinesThatAreNoCommandsAreSkipped) {
    auto host = startWindow();
    const Window window = showWindow(*host, "Palvane - lines");
    ASSERT_TRUE(eventually([&] { return atCorner(window); }));
    const std::string empty = settledPicture(window);

    ASSERT_TRUE(host->sendRaw("not json\n[1,2]\n{\"cmd\":\"no such\"}\n\"line\"\n\n"));
    ASSERT_TRUE(host->send({line(1, "對方 10:00", "你好，我是客服")}));
    EXPECT_TRUE(eventually([&] { return picture(window) != empty; })) << "the line did not appear";
    const std::string one = settledPicture(window);
    ASSERT_TRUE(host->send({line(2, "", "好"), line(7, "?", "unknown kind")}));
    EXPECT_TRUE(eventually([&] { return picture(window) != one; }));

    ASSERT_TRUE(host->send({{{"cmd", "clear"}}}));
    EXPECT_TRUE(eventually([&] { return picture(window) == empty; })) << "clear left something";
}

TEST_F(ChatWindowOnXvfb, EachKindOfLineIsDrawnInItsOwnPlaceAndColours) {
    enum Side { none, left, centre, right };
    struct Colour {
        int r, g, b;
    };
    const Colour hostHead{37, 99, 235}, viewerHead{22, 128, 61}, text{20, 20, 20}, notice{120, 120, 120};
    const std::string plain = "好好好好好好";
    struct Case {
        int kind;
        std::string head, text;
        Side hostHeadAt, viewerHeadAt, textAt, noticeAt;
    } cases[] = {
        {2, "我 10:00", plain, right, none, right, none},
        {2, "", plain, none, none, right, none}, // no head: only the text
        {1, "對方 10:00", plain, none, left, left, none},
        {0, "對方 10:00", plain, none, none, none, centre}, // a notice never draws its head
        {7, "對方 10:00", plain, none, left, left, none},   // an unknown kind is drawn like a viewer's line
        // Text that starts right to left keeps to its side, in every paragraph: a viewer's cannot
        // pass for one typed here, nor the reverse.
        {1, "對方 10:00", "\u200F" + plain, none, left, left, none},
        {1, "對方 10:00", "\u202E" + plain, none, left, left, none},
        {1, "\u200F對方 10:00", "שלום שלום שלום", none, left, left, none},
        {1, "對方 10:00", "好\n\u200F" + plain + "\r\u200F" + plain + "\r\n\u200F" + plain + "\u2029\u200F" + plain,
         none, left, left, none},
        {2, "我 10:00", "שלום שלום שלום\n\u200F" + plain, right, none, right, none},
    };
    auto host = startWindow();
    const Window window = showWindow(*host, "Palvane - formats");
    ASSERT_TRUE(eventually([&] { return atCorner(window); }));
    const Rect client = x->clientArea(window);
    const Rect box{10, 10, client.width - 2 * 8 - 30, client.height - 2 * 28 - 3 * 8 - 4};
    const std::string empty = settledPixels(window, box);
    for (const Case& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + ", head \"" + c.head + "\", text \"" + c.text + "\"");
        ASSERT_TRUE(host->send({{{"cmd", "clear"}}, line(c.kind, c.head, c.text)}));
        ASSERT_TRUE(eventually([&] { return x->pixels(window, box) != empty; }));
        const std::string drawn = settledPixels(window, box);
        auto side = [&](const Colour& colour) {
            const Ink ink = inkOf(drawn, box.width, colour.r, colour.g, colour.b);
            if (ink.pixels < 10) return none;
            return ink.where < 0.35                     ? left
                   : ink.where > 0.65                   ? right
                   : ink.where > 0.4 && ink.where < 0.6 ? centre
                                                        : none;
        };
        EXPECT_EQ(side(hostHead), c.hostHeadAt);
        EXPECT_EQ(side(viewerHead), c.viewerHeadAt);
        EXPECT_EQ(side(text), c.textAt);
        // The smoothed edges of dark text are grey too: the notice's colour tells only alone.
        if (c.textAt == none) {
            EXPECT_EQ(side(notice), c.noticeAt);
        }
    }
}

// As after a restart of the window process: the title, a clear and the lines in one go, before
// the window even has its size. The newest line, the only one with a blue head, comes into view.
TEST_F(ChatWindowOnXvfb, TheHistoryShowsItsNewestLines) {
    auto host = startWindow();
    std::vector<json> replay = {show("Palvane - scroll"), {{"cmd", "clear"}}};
    for (int n = 0; n < 40; ++n)
        replay.push_back(line(n % 2, "對方 10:" + std::to_string(10 + n), "第 " + std::to_string(n) + " 則"));
    replay.push_back(line(2, "我 10:59", "最後一則"));
    ASSERT_TRUE(host->send(replay));
    const Window window = shownWindow(*host);
    // The history box left of its scroll bar: its 8-pixel margin, the bar about 20 pixels wide.
    const Rect client = x->clientArea(window);
    const Rect box{10, 10, client.width - 2 * 8 - 30, client.height - 2 * 28 - 3 * 8 - 4};
    EXPECT_TRUE(eventually([&] {
        return inkOf(x->pixels(window, box), box.width, 37, 99, 235).pixels >= 10;
    })) << "the newest line is not in view";
}

// Widened with a long line in the history, the window still narrows back to its smallest size.
TEST_F(ChatWindowOnXvfb, ALongLineDoesNotKeepItWide) {
    auto host = startWindow();
    const Window window = showWindow(*host, "Palvane - narrow");
    ASSERT_TRUE(eventually([&] { return atCorner(window); }));
    std::string longLine;
    for (int n = 0; n < 40; ++n)
        longLine += "很長的一行 ";
    ASSERT_TRUE(host->send({line(1, "對方 10:00", longLine)}));
    const std::string id = std::to_string(window);
    ASSERT_EQ(xvfb.run({"xdotool", "windowsize", "--sync", id, "900", "420"}), 0);
    ASSERT_TRUE(eventually([&] { return x->clientArea(window).width == 900; }));
    settledPicture(window); // laid out at that width
    ASSERT_EQ(xvfb.run({"xdotool", "windowsize", id, "300", "240"}), 0);
    EXPECT_TRUE(eventually([&] {
        const Rect client = x->clientArea(window);
        return client.width == 300 && client.height == 240;
    })) << x->clientArea(window).width << "x" << x->clientArea(window).height;
}

// A window manager that offers the maximise all the same (openbox ignores the Motif hints that
// leave it out): the window undoes it. Its confirm box asks with the question icon.
TEST_F(ChatWindowOnXvfb, AMaximiseIsUndoneAndTheConfirmBoxShowsTheQuestionIcon) {
    auto host = startWindow({"TOVREX_CHAT_HIDE_MS=600000"});
    const Window window = showWindow(*host, "Palvane - maximise");
    ASSERT_TRUE(eventually([&] { return atCorner(window); }));
    const Rect before = x->frame(window);
    Display* d = x->display();
    // A connection of its own that hears the state change, so the wait below cannot pass before
    // the manager has acted on the request.
    Display* watcher = XOpenDisplay(XDisplayString(d));
    ASSERT_NE(watcher, nullptr);
    XSelectInput(watcher, window, PropertyChangeMask);
    XSync(watcher, False);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1; // add
    event.xclient.data.l[1] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False));
    event.xclient.data.l[2] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
    event.xclient.data.l[3] = 1; // an application's request
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(d, False);
    auto maximised = [&] {
        const auto state = x->atoms(window, "_NET_WM_STATE");
        return std::find(state.begin(), state.end(), "_NET_WM_STATE_MAXIMIZED_VERT") != state.end() ||
               std::find(state.begin(), state.end(), "_NET_WM_STATE_MAXIMIZED_HORZ") != state.end();
    };
    const Atom stateAtom = XInternAtom(watcher, "_NET_WM_STATE", False);
    const bool stateChanged = eventually([&] {
        XEvent change;
        while (XCheckTypedWindowEvent(watcher, window, PropertyNotify, &change))
            if (change.xproperty.atom == stateAtom) return true;
        return false;
    });
    XCloseDisplay(watcher);
    ASSERT_TRUE(stateChanged) << "the manager never acted on the maximise";
    // The manager maximises, then the window takes it back to where it was.
    EXPECT_TRUE(eventually([&] { return !maximised() && x->frame(window) == before; }))
        << x->frame(window).width << "x" << x->frame(window).height;
    // Laid out again at its old size before its button is clicked.
    settled([&] { return picture(window); });
    clickDisconnect(window);
    Window box = 0;
    ASSERT_TRUE(eventually([&] {
        box = x->findTransientFor(window);
        return box && x->viewable(box);
    })) << "no confirm box";
    // The icon stands left of the one line of text, and taller than it.
    const Rect client = x->clientArea(box);
    const Rect left{0, 0, std::min(client.width, 100), client.height / 2};
    const std::string drawn = settled([&] { return x->pixels(box, left); });
    int top = -1, bottom = -1;
    for (int row = 0; row < left.height; ++row)
        for (int column = 0; column < left.width; ++column) {
            const auto* p = reinterpret_cast<const unsigned char*>(drawn.data()) + 4 * (row * left.width + column);
            if (p[0] + p[1] + p[2] > 3 * 160) continue;
            if (top < 0) top = row;
            bottom = row;
        }
    EXPECT_GE(bottom - top, 30) << "no icon beside the text";
    press(box, "alt+n");
}

TEST_F(ChatWindowOnXvfb, TitlesAreCutAndALineOver64KiBDropsTheConnection) {
    for (const bool ended : {false, true}) {
        SCOPED_TRACE(ended ? "a line over the limit" : "bytes over the limit without a line end");
        auto host = startWindow();
        const Window window = showWindow(*host, std::string(60 * 1024, 'x'));
        EXPECT_TRUE(eventually([&] { return x->utf8(window, "_NET_WM_NAME") == std::string(256, 'x'); }));
        std::string oversized = json(show(std::string(65 * 1024, 'y'))).dump();
        if (ended) oversized += "\n";
        ASSERT_TRUE(host->sendRaw(oversized));
        EXPECT_TRUE(host->commandsClosed());
        EXPECT_EQ(host->exitCode(), 0);
    }
}

// The process on a display of its own, with no window manager: it opens the display before it
// looks at its sockets.
class ChatWindowProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(xvfb.start("320x240x24")) << "Xvfb did not start"; }
    static void TearDownTestSuite() { xvfb.stop(); }
    static std::vector<std::string> onDisplay() { return {"DISPLAY=" + xvfb.display()}; }

    static inline testsupport::Xvfb xvfb;
};

// Without its sockets, or with a listener it must not trust, the process ends at once; without its
// display it ends before it connects to anything.
TEST_F(ChatWindowProcess, EndsWithItsCodeWhenItCannotTrustItsSocketsOrTheDisplay) {
    EXPECT_EQ(exitCode(spawn({UI_PROGRAM, "--chat-ui", "/tmp/tovrex-no-such-chat"}, onDisplay()), soon()), 1);
    {
        ChatHost host; // "-out" listens, "-in" is gone
        std::filesystem::remove(host.base() + "-in");
        EXPECT_EQ(exitCode(spawn({UI_PROGRAM, "--chat-ui", host.base()}, onDisplay()), soon()), 1);
    }
    {
        ChatHost host;
        EXPECT_EQ(exitCode(spawn({UI_PROGRAM, "--chat-ui", host.base()},
                                 {std::string("DISPLAY=") + testsupport::deadDisplay}),
                           soon()),
                  2);
        EXPECT_FALSE(host.approached());
    }
}

TEST_F(ChatWindowProcess, RefusesSocketsOfAnotherAccount) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can listen as another account";
    ASSERT_TRUE(testuser::ensure());
    const passwd* account = getpwnam(testuser::name);
    ASSERT_TRUE(account);
    char pattern[] = "/tmp/tvxc-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string folder = pattern, base = folder + "/chat";
    ASSERT_EQ(chown(pattern, account->pw_uid, account->pw_gid), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t listener = fork();
    ASSERT_GE(listener, 0);
    if (listener == 0) { // the other account listens on both, as a host would
        close(ready[0]);
        if (setgroups(0, nullptr) != 0 || setgid(account->pw_gid) != 0 || setuid(account->pw_uid) != 0)
            _exit(1);
        for (const char* suffix : {"-out", "-in"}) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s%s", base.c_str(), suffix);
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0)
                _exit(1);
        }
        if (write(ready[1], "r", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    EXPECT_EQ(exitCode(spawn({UI_PROGRAM, "--chat-ui", base}, onDisplay()), soon()), 1);
    kill(listener, SIGKILL);
    waitpid(listener, nullptr, 0);
    std::filesystem::remove_all(folder);
}

} // namespace
