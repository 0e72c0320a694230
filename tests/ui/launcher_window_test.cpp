// The "launcher" window of the window mode (tovrex --ui) on a private Xvfb, driven over its socket as
// the host drives it: its size and place at 96 and 144 DPI, what each page shows in which colour, the field
// read at a click, the clipboard, and the one-button box it owns.
#include "support/xvfb.h"
#include "ui/ui_client.h"
#include "ui_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using uitest::Colour;

constexpr int screenWidth = 1280;
constexpr int screenHeight = 1024;
constexpr Colour blue{20, 70, 160};
constexpr Colour green{22, 120, 60};
constexpr Colour grey{90, 96, 110};

// A rectangle in 1/96 inch, as the window's layout gives it for a client 460 units wide.
struct Box {
    int x, y, w, h;
};

class LauncherWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(xvfb.start(std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "x24"));
        ASSERT_EQ(xvfb.run({"xdotool", "mousemove", "0", "0"}), 0);
        folder = uitest::rootWithOwnSession(xvfb.display());
        setUiProgram(UI_PROGRAM);
    }
    static void TearDownTestSuite() {
        xvfb.stop();
        std::filesystem::remove_all(folder);
    }
    void TearDown() override {
        if (HasFailure() && window) {
            const std::string kept =
                std::string("/tmp/tovrex-launcher-failed-") + std::to_string(getpid()) + ".png";
            if (uitest::savePicture(xvfb, window, kept))
                std::fprintf(stderr, "window kept as %s\n", kept.c_str());
        }
        setDpi(96);
    }

    // With TOVREX_SCREENS set, the pictures a person would look at go into that folder.
    void keep(const std::string& name) const {
        const char* screens = std::getenv("TOVREX_SCREENS");
        if (screens && *screens)
            uitest::savePicture(xvfb, window, std::string(screens) + "/launcher-" + name + ".png");
    }
    static void setDpi(int dpi) {
        const std::string file = folder + "/resources";
        std::ofstream(file) << "Xft.dpi: " << dpi << "\n";
        ASSERT_EQ(xvfb.run({"xrdb", "-nocpp", "-merge", file}), 0);
    }
    static int scaled(int units, int dpi) { return static_cast<int>(std::lround(units * dpi / 96.0)); }

    static json launcher(const std::string& page, bool removeShown, bool elevateShown) {
        return {{"op", "show"},
                {"window", 1},
                {"kind", "launcher"},
                {"title", "Palvane"},
                {"width", 460},
                {"height", 324},
                {"page", page},
                {"removeShown", removeShown},
                {"elevateShown", elevateShown},
                {"heading", "Palvane 被控端"},
                {"subtitle", "讓別人從瀏覽器協助操作這台電腦"},
                {"serverLabel", "伺服器"},
                {"server", "remote.example.com"},
                {"once", "只用這一次\n不安裝。顯示 ID 與密碼給對方，關掉視窗就結束。"},
                {"install", "安裝到這台電腦\n開機自動上線，加入你的帳號（需要系統管理員同意）。"},
                {"remove", "從這台電腦移除"},
                {"hint", "把下面的 ID 與密碼告訴要協助你的人："},
                {"idLabel", "ID"},
                {"id", "123 456 789"},
                {"passwordLabel", "密碼"},
                {"password", "4711"},
                {"status", "已上線，等待對方連線"},
                {"note", "有人要連線時，會先跳出視窗問你是否允許。關閉這個視窗就停止被連線。"},
                {"elevate", "以系統管理員身分重新開啟"},
                {"end", "結束"},
                {"copy", "📋 複製"}};
    }
    static UiEvent nextEvent(UiProgram& program, const std::string& skipped = "") {
        return uitest::nextEvent(program, skipped);
    }
    // The program lives on in the fixture, so that a failed test can still keep its picture.
    UiProgram* open(const json& message) {
        auto session = sessionForWindows();
        program = session ? UiProgram::start(*session) : nullptr;
        EXPECT_TRUE(program && program->send(message));
        if (!program) return nullptr;
        UiEvent shown = nextEvent(*program);
        EXPECT_EQ(shown.event, "shown");
        window = shown.xid;
        return program.get();
    }
    std::vector<int> geometry() const { return uitest::windowGeometry(xvfb, window); }
    // The window's picture once it shows what drawn says (the program does not say when it has
    // painted a change), or the last one taken when that never came.
    uitest::Picture pictureOnceDrawn(const std::function<bool(const uitest::Picture&)>& drawn) const {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        uitest::Picture picture;
        do
            picture = uitest::pictureOf(xvfb, window);
        while (!(!picture.empty() && drawn(picture)) && std::chrono::steady_clock::now() < deadline);
        return picture;
    }
    void click(int dpi, Box box) const {
        const auto place = geometry();
        ASSERT_EQ(xvfb.run({"xdotool", "mousemove", "--sync",
                            std::to_string(place[0] + scaled(box.x + box.w / 2, dpi)),
                            std::to_string(place[1] + scaled(box.y + box.h / 2, dpi)), "click", "1"}),
                  0);
    }

    static inline testsupport::Xvfb xvfb;
    static inline std::string folder;
    std::unique_ptr<UiProgram> program;
    unsigned long window = 0;
};

TEST_F(LauncherWindow, SizedByTheDpiCentredAndEachPageShowsItsControls) {
    // The Xft.dpi resource, and the desktop's window scaling: GNOME at 200 % publishes the scale, the
    // resolution without it and the one with it through XSETTINGS, beside the resource.
    const struct {
        int dpi, windowScale;
    } screens[] = {{96, 1}, {144, 1}, {192, 2}};
    for (const auto& screen : screens) {
        const int dpi = screen.dpi;
        SCOPED_TRACE("dpi " + std::to_string(dpi) + ", window scale " + std::to_string(screen.windowScale));
        setDpi(dpi);
        std::optional<uitest::XSettings> desktop;
        if (screen.windowScale > 1) {
            desktop.emplace(xvfb.display(), std::vector<std::pair<std::string, int>>{
                                                {"Gdk/WindowScalingFactor", screen.windowScale},
                                                {"Gdk/UnscaledDPI", dpi / screen.windowScale * 1024},
                                                {"Xft/DPI", dpi * 1024}});
            ASSERT_TRUE(*desktop);
        }
        const int width = scaled(460, dpi), height = scaled(324, dpi);
        auto inked = [dpi](const uitest::Picture& picture, Box b) {
            return picture.inked(scaled(b.x, dpi), scaled(b.y, dpi), scaled(b.w, dpi), scaled(b.h, dpi));
        };
        auto coloured = [dpi](const uitest::Picture& picture, Box b, Colour colour) {
            return picture.count(scaled(b.x, dpi), scaled(b.y, dpi), scaled(b.w, dpi), scaled(b.h, dpi),
                                 colour, 8);
        };
        for (bool optional : {false, true}) {
            auto* shown = open(launcher("launcher", optional, optional));
            ASSERT_TRUE(shown);
            EXPECT_EQ(geometry(), (std::vector<int>{(screenWidth - width) / 2, (screenHeight - height) / 2,
                                                    width, height}));
            keep("launcher-" + std::to_string(dpi) + (optional ? "-all" : ""));
            const uitest::Picture page = uitest::pictureOf(xvfb, window); // painted: it was shown
            ASSERT_EQ(page.width, width);
            ASSERT_EQ(page.height, height);
            EXPECT_EQ(page.inked(0, 0, width, scaled(14, dpi)), 0) << "white above the heading";
            EXPECT_GT(inked(page, {24, 18, 412, 34}), 0) << "heading";
            EXPECT_GT(coloured(page, {24, 54, 412, 22}, grey), 0) << "subtitle";
            EXPECT_GT(coloured(page, {24, 88, 60, 24}, grey), 0) << "server label";
            EXPECT_GT(inked(page, {86, 85, 350, 26}), 0) << "server field";
            EXPECT_GT(inked(page, {24, 126, 412, 64}), 0) << "use once";
            EXPECT_GT(inked(page, {24, 200, 412, 64}), 0) << "install";
            EXPECT_EQ(inked(page, {24, 276, 140, 30}) > 0, optional) << "remove";
            EXPECT_EQ(coloured(page, {0, 0, 460, 324}, blue), 0) << "nothing of the session";

            ASSERT_TRUE(
                program->send({{"op", "set"}, {"window", 1}, {"control", "page"}, {"text", "session"}}));
            ASSERT_TRUE(program->send(
                {{"op", "set"}, {"window", 1}, {"control", "title"}, {"text", "Palvane - 臨時連線"}}));
            ASSERT_NE(uitest::firstLine(xvfb.output({"xdotool", "search", "--sync", "--name", "臨時連線"})),
                      "");
            // Painted once the end button is there.
            const uitest::Picture session = pictureOnceDrawn([&](const uitest::Picture& p) {
                return inked(p, {336, 276, 100, 32}) > 0;
            });
            // The page keeps the window's size.
            EXPECT_EQ(session.width, width);
            EXPECT_EQ(session.height, height);
            EXPECT_GT(coloured(session, {86, 84, 350, 46}, blue), 0) << "ID";
            EXPECT_GT(coloured(session, {86, 136, 350, 46}, blue), 0) << "password";
            EXPECT_EQ(coloured(session, {0, 0, 86, 324}, blue), 0) << "digits stay in their fields";
            EXPECT_GT(coloured(session, {24, 194, 412, 24}, green), 0) << "status";
            EXPECT_GT(coloured(session, {24, 222, 412, 44}, grey), 0) << "note";
            EXPECT_GT(inked(session, {24, 92, 60, 40}), 0) << "ID label";
            EXPECT_EQ(inked(session, {24, 131, 412, 4}), 0) << "between ID and password, where once was";
            EXPECT_EQ(inked(session, {24, 276, 184, 32}) > 0, optional) << "elevate";
            EXPECT_GT(inked(session, {216, 276, 112, 32}), 0) << "copy";
            EXPECT_GT(inked(session, {336, 276, 100, 32}), 0) << "end";
            EXPECT_EQ(inked(session, {211, 276, 2, 32}), 0)
                << "elevate keeps to its width (its shadow aside)";
            EXPECT_EQ(inked(session, {331, 276, 2, 32}), 0) << "copy keeps to its width";
            keep("session-" + std::to_string(dpi) + (optional ? "-all" : ""));
        }
    }
}

TEST_F(LauncherWindow, AClickOnUseOnceComesAfterTheFieldAsItReads) {
    auto* shown = open(launcher("launcher", false, false));
    ASSERT_TRUE(shown);
    click(96, {86, 85, 350, 26});
    ASSERT_EQ(xvfb.run({"xdotool", "key", "--delay", "20", "ctrl+a", "BackSpace"}), 0);
    ASSERT_EQ(xvfb.run({"xdotool", "type", "--delay", "20", " ws://10.0.0.1:9/伺服器"}), 0);
    click(96, {24, 126, 412, 64});
    UiEvent event = nextEvent(*program);
    EXPECT_EQ(event.event, "text");
    EXPECT_EQ(event.control, "server");
    EXPECT_EQ(event.text, " ws://10.0.0.1:9/伺服器");
    event = nextEvent(*program);
    EXPECT_EQ(event.event, "click");
    EXPECT_EQ(event.control, "once");
    // The other buttons report alone.
    ASSERT_TRUE(program->send({{"op", "set"}, {"window", 1}, {"control", "page"}, {"text", "session"}}));
    pictureOnceDrawn([](const uitest::Picture& p) { return p.inked(336, 276, 100, 32) > 0; });
    click(96, {336, 276, 100, 32});
    event = nextEvent(*program);
    EXPECT_EQ(event.event, "click");
    EXPECT_EQ(event.control, "end");
}

// Tab walks the controls in the order of the window's table, not as they lie: end before copy, and
// the read-only ID and password not at all, though a click still gets into them. A control shows
// that it has the focus by answering the space bar.
TEST_F(LauncherWindow, TabWalksTheControlsInTheirOrder) {
    const struct {
        const char* page;
        const char* first; // given the focus
        const char* key;
        std::vector<std::string> then;
    } cases[] = {
        {"launcher", "server", "Tab", {"once", "install", "remove", "server", "once"}},
        {"launcher", "install", "shift+Tab", {"once", "server", "remove", "install"}},
        {"session", "elevate", "Tab", {"end", "copy", "elevate", "end"}},
        {"session", "elevate", "shift+Tab", {"copy", "end", "elevate"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.page) + " from " + c.first + " with " + c.key);
        auto* shown = open(launcher(c.page, true, true));
        ASSERT_TRUE(shown);
        ASSERT_TRUE(program->send({{"op", "set"}, {"window", 1}, {"control", "focus"}, {"text", c.first}}));
        ASSERT_EQ(xvfb.run({"xdotool", "windowfocus", "--sync", std::to_string(window)}), 0);
        std::string server = "remote.example.com";
        for (const std::string& control : c.then) {
            ASSERT_EQ(xvfb.run({"xdotool", "key", "--delay", "20", c.key}), 0);
            // The field: what it holds at the next click tells where the keys went.
            if (control == "server") {
                ASSERT_EQ(xvfb.run({"xdotool", "type", "x"}), 0);
                server = "x"; // the focus came with all of it selected
                continue;
            }
            ASSERT_EQ(xvfb.run({"xdotool", "key", "space"}), 0);
            UiEvent event = nextEvent(*program);
            if (event.event == "text") {
                EXPECT_EQ(event.text, server);
                event = nextEvent(*program);
            }
            EXPECT_EQ(event.event, "click");
            EXPECT_EQ(event.control, control);
        }
    }
    // A click in the ID selects in it, and its text can be copied from there.
    auto* shown = open(launcher("session", false, false));
    ASSERT_TRUE(shown);
    pictureOnceDrawn([](const uitest::Picture& p) { return p.inked(336, 276, 100, 32) > 0; });
    click(96, {86, 84, 350, 46});
    ASSERT_EQ(xvfb.run({"xdotool", "key", "--delay", "20", "ctrl+a", "ctrl+c"}), 0);
    EXPECT_EQ(xvfb.output({"xclip", "-selection", "clipboard", "-o"}), "123 456 789");
}

TEST_F(LauncherWindow, TheClipboardHoldsTheTextOnceCopiedIsReported) {
    auto* shown = open(launcher("session", false, false));
    ASSERT_TRUE(shown);
    const std::string text = "ID：123 456 789\r\n密碼：4711";
    ASSERT_TRUE(program->send({{"op", "set"}, {"window", 1}, {"control", "clipboard"}, {"text", text}}));
    UiEvent event = nextEvent(*program);
    EXPECT_EQ(event.event, "copied");
    EXPECT_EQ(event.window, 1);
    EXPECT_EQ(xvfb.output({"xclip", "-selection", "clipboard", "-o"}), text);
}

TEST_F(LauncherWindow, TheBoxItOwnsIsAnsweredAndClosed) {
    auto* shown = open(launcher("launcher", false, false));
    ASSERT_TRUE(shown);
    ASSERT_TRUE(program->send({{"op", "show"},
                               {"window", 2},
                               {"kind", "message"},
                               {"owner", 1},
                               {"icon", "info"},
                               {"title", "Palvane"},
                               {"text", "請輸入伺服器網址（例如 remote.example.com）。"}}));
    UiEvent event = nextEvent(*program);
    ASSERT_EQ(event.event, "shown");
    ASSERT_EQ(event.window, 2);
    const unsigned long box = event.xid;
    window = box;
    keep("box");
    EXPECT_EQ(xvfb.run({"xdotool", "windowfocus", "--sync", std::to_string(box)}), 0);
    EXPECT_EQ(xvfb.run({"xdotool", "key", "Return"}), 0);
    event = nextEvent(*program);
    EXPECT_EQ(event.event, "click");
    EXPECT_EQ(event.window, 2);
    EXPECT_EQ(event.control, "ok");
    // Escape reports the close, and the box stays until the host closes it.
    EXPECT_EQ(xvfb.run({"xdotool", "key", "Escape"}), 0);
    event = nextEvent(*program);
    EXPECT_EQ(event.event, "close");
    EXPECT_EQ(event.window, 2);
}

} // namespace
