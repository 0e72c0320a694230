// The window mode (tovrex --ui) itself on a private Xvfb display, driven over its socket as the host
// drives it.
#include "support/xvfb.h"
#include "ui/ui_client.h"
#include "ui_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class UiProgramOnXvfb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(xvfb.start("800x600x24")) << "Xvfb did not start";
        // Away from where the windows open, so that no window takes the focus and repaints after
        // its first picture.
        ASSERT_EQ(xvfb.run({"xdotool", "mousemove", "0", "0"}), 0);
        // The console session is our own account on this display.
        folder = uitest::rootWithOwnSession(xvfb.display());
        setUiProgram(UI_PROGRAM);
    }
    static void TearDownTestSuite() {
        xvfb.stop();
        std::system(("rm -rf '" + folder + "'").c_str());
    }

    static std::unique_ptr<UiProgram> startProgram() {
        auto session = sessionForWindows();
        EXPECT_TRUE(session);
        auto program = session ? UiProgram::start(*session) : nullptr;
        EXPECT_TRUE(program);
        return program;
    }
    static nlohmann::json yesNo(int64_t window, const std::string& text) {
        return {{"op", "show"},    {"window", window}, {"kind", "yesno"},
                {"title", "問題"}, {"text", text},     {"default", "no"}};
    }
    static UiEvent nextEvent(UiProgram& program, const std::string& skipped = "") {
        return uitest::nextEvent(program, skipped);
    }
    static unsigned long shownWindow(UiProgram& program) {
        UiEvent event = nextEvent(program);
        EXPECT_EQ(event.event, "shown");
        EXPECT_NE(event.xid, 0u);
        return event.xid;
    }
    // The pointer is away from the windows, so the keyboard goes where the focus is put.
    static void press(unsigned long window, const std::string& key) {
        EXPECT_EQ(xvfb.run({"xdotool", "windowfocus", "--sync", std::to_string(window)}), 0);
        EXPECT_EQ(xvfb.run({"xdotool", "key", key}), 0);
    }
    // The box with this text as xwd pictures it, in a program of its own each time.
    static std::string pictureOf(const std::string& text) {
        auto program = startProgram();
        if (!program || !program->send(yesNo(1, text))) return {};
        const unsigned long window = shownWindow(*program);
        const std::string file = folder + "/box.xwd";
        EXPECT_EQ(xvfb.run({"xwd", "-silent", "-id", std::to_string(window), "-out", file}), 0);
        std::ifstream in(file, std::ios::binary);
        std::ostringstream picture;
        picture << in.rdbuf();
        return picture.str();
    }

    static inline testsupport::Xvfb xvfb;
    static inline std::string folder;
};

TEST_F(UiProgramOnXvfb, TextThatIsNotUtf8IsShownWithReplacementCharacters) {
    const std::string broken = pictureOf("有人\xff想連線\xe6\x9c");
    const std::string repaired = pictureOf("有人\uFFFD想連線\uFFFD");
    const std::string blank = pictureOf("");
    ASSERT_FALSE(broken.empty());
    EXPECT_TRUE(broken == repaired);
    EXPECT_FALSE(broken == blank);
}

TEST_F(UiProgramOnXvfb, TheWindowManagersCloseIsReportedAndTheBoxStays) {
    auto program = startProgram();
    ASSERT_TRUE(program && program->send(yesNo(4, "要允許嗎？")));
    const unsigned long window = shownWindow(*program);
    // The title bar offers no close where the window manager heeds that; a close sent anyway is
    // only reported.
    EXPECT_FALSE(uitest::offersClose(xvfb.display(), window));
    ASSERT_TRUE(uitest::closeLikeAWindowManager(xvfb.display(), window));
    UiEvent event = nextEvent(*program);
    EXPECT_EQ(event.event, "close");
    EXPECT_EQ(event.window, 4);
    // Still there, and still answering.
    press(window, "alt+n");
    event = nextEvent(*program);
    EXPECT_EQ(event.event, "click");
    EXPECT_EQ(event.window, 4);
    EXPECT_EQ(event.control, "no");
}

TEST_F(UiProgramOnXvfb, TheHostSetsAndClosesAndUnknownKindsAreRefused) {
    auto program = startProgram();
    ASSERT_TRUE(program);
    ASSERT_TRUE(program->send({{"op", "show"}, {"window", 2}, {"kind", "no such window"}}));
    UiEvent event = nextEvent(*program);
    EXPECT_EQ(event.event, "error");
    EXPECT_EQ(event.window, 2);
    EXPECT_EQ(event.text, "unknown kind");

    ASSERT_TRUE(program->send(yesNo(3, "first")));
    shownWindow(*program);
    ASSERT_TRUE(program->send({{"op", "set"}, {"window", 3}, {"control", "title"}, {"text", "換了標題"}}));
    ASSERT_TRUE(program->send({{"op", "close"}, {"window", 3}}));
    ASSERT_TRUE(program->send(yesNo(5, "second")));
    const unsigned long second = shownWindow(*program); // nothing more of window 3
    EXPECT_EQ(xvfb.run({"xdotool", "search", "--onlyvisible", "--name", "換了標題"}), 1);
    press(second, "alt+y");
    event = nextEvent(*program);
    EXPECT_EQ(event.window, 5);
    EXPECT_EQ(event.control, "yes");
}

TEST_F(UiProgramOnXvfb, TheProgramEndsWhenTheHostGoes) {
    auto program = startProgram();
    ASSERT_TRUE(program);
    const pid_t pid = program->pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(program->send(yesNo(1, "bye")));
    shownWindow(*program);
    program.reset();
    EXPECT_NE(kill(pid, 0), 0); // reaped
}

} // namespace
