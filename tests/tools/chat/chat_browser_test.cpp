// A browser viewer and the person at the computer chat both ways: headless Chromium through the browser
// rig, the host's connect loop in this process as root with the agent's context, the real chat window
// (tovrex --chat-ui) shown as a real unprivileged console user on Xvfb, typed
// at with xdotool, inside a private network namespace.
#include "app/settings.h"
#include "e2e/browser_host.h"
#include "platform/process.h"
#include "support/test_user.h"
#include "support/xvfb.h"
#include "tools/chat/chat.h"
#include "tools/chat/chat_files.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <utility>

namespace {

namespace fs = std::filesystem;
using hosttest::json;
using namespace std::chrono_literals;

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

class BrowserChat : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("TOVREX_IN_NETNS")) GTEST_SKIP() << "browser tests run inside tests/e2e/netns-run";
        if (geteuid() != 0) GTEST_SKIP() << "needs root to show the window as the console user";
        ASSERT_TRUE(testuser::ensure());
        ASSERT_TRUE(xvfb.start("1024x768x24")) << "Xvfb did not start";
        ASSERT_TRUE(agent.open(xvfb.display()));
        base = agent.base;
        // The window process as the host starts it, from a copy the account can run.
        const std::string program = std::getenv("TOVREX_BINARY");
        setChatWindowProgram(testuser::reachableCopy(program));
        ASSERT_TRUE(browser.start("512340989"));
    }

    void TearDown() override {
        browser.stop();
        setChatWindowProgram({});
        agent.close();
        xvfb.stop();
    }

    // The chat window with that title, once it is on the screen.
    std::string shownWindow(const std::string& title) {
        return firstLine(xvfb.output({"xdotool", "search", "--sync", "--onlyvisible", "--name", title}));
    }
    std::string picture(const std::string& window) {
        const std::string file = base + "/window.xwd";
        if (xvfb.run({"xwd", "-silent", "-id", window, "-out", file}) != 0) return {};
        return chattest::readFile(file);
    }
    // A picture that no paint in progress changes any more.
    std::string settledPicture(const std::string& window) {
        std::string before = picture(window), now;
        EXPECT_TRUE(e2e::waitUntil(
            [&] {
                now = picture(window);
                return std::exchange(before, now) == now;
            },
            20s));
        return now;
    }
    // The layout's 8-pixel margins and 28-pixel rows: the input box's middle is 50 pixels above the
    // bottom, the disconnect button's 22.
    // Client coordinates: x from the left (from the right when negative), y from the bottom.
    void click(const std::string& window, int x, int fromBottom) {
        std::istringstream geometry(xvfb.output({"xdotool", "getwindowgeometry", "--shell", window}));
        int width = 0, height = 0;
        for (std::string line; std::getline(geometry, line);) {
            if (line.rfind("WIDTH=", 0) == 0) width = std::stoi(line.substr(6));
            if (line.rfind("HEIGHT=", 0) == 0) height = std::stoi(line.substr(7));
        }
        ASSERT_GT(height, 0);
        ASSERT_EQ(xvfb.run({"xdotool", "windowfocus", "--sync", window}), 0);
        ASSERT_EQ(xvfb.run({"xdotool", "mousemove", "--sync", "--window", window,
                            std::to_string(x < 0 ? width + x : x), std::to_string(height - fromBottom),
                            "click", "1"}),
                  0);
    }
    void typeIntoInput(const std::string& window, const std::string& text) {
        click(window, 8 + 30, 8 + 28 + 14);
        ASSERT_EQ(xvfb.run({"xdotool", "type", "--delay", "2", "--", text}), 0);
        ASSERT_EQ(xvfb.run({"xdotool", "key", "Return"}), 0);
    }
    void clickDisconnect(const std::string& window) { click(window, -(8 + 42), 8 + 14); }

    e2e::AgentRoot agent;
    std::string base;
    testsupport::Xvfb xvfb;
    e2e::BrowserHost browser;
};

} // namespace

TEST_F(BrowserChat, AViewerAndThePersonAtTheComputerChatBothWays) {
    const int page = browser.openViewer(true);
    ASSERT_GE(page, 0);
    const std::string window = shownWindow("Palvane - 遠端連線中：owner");
    ASSERT_FALSE(window.empty()) << "the chat window did not come up";
    const std::string pid = firstLine(xvfb.output({"xdotool", "getwindowpid", window}));
    ASSERT_FALSE(pid.empty());
    const auto tester = userAccount(testuser::name);
    ASSERT_TRUE(tester);
    struct stat info {};
    ASSERT_EQ(stat(("/proc/" + pid).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, tester->uid) << "the window is not the console user's";

    // The viewer's message is stored and reaches the window.
    const std::string before = settledPicture(window);
    browser.eval(page, "tovrexSendVmsg({t: 'chat', text: '來自瀏覽器的訊息'})");
    ASSERT_TRUE(e2e::waitUntil(
        [] { return chattest::readFile(chatHistoryPath()).find("來自瀏覽器的訊息") != std::string::npos; },
        20s))
        << chattest::readFile(chatHistoryPath());
    const json stored = json::parse(chattest::readFile(chatHistoryPath()));
    EXPECT_EQ(stored.back()["f"], "viewer");
    EXPECT_EQ(stored.back()["w"], "owner");
    EXPECT_TRUE(e2e::waitUntil([&] { return picture(window) != before; }, 20s)) << "the line did not appear";

    // What the person types, with Return, reaches the viewer.
    typeIntoInput(window, "hello from the pc");
    const std::string wanted =
        R"(tovrexStats.hmsgs.some((m) => m.t === 'chat' && m.text === 'hello from the pc'))";
    EXPECT_TRUE(e2e::waitUntil([&] { return browser.eval(page, wanted) == json(true); }, 20s))
        << browser.eval(page, "tovrexStats.hmsgs").dump();
    // Stored once it was sent: the viewer may see it before the file holds it.
    json history;
    ASSERT_TRUE(e2e::waitUntil(
        [&] {
            history = json::parse(chattest::readFile(chatHistoryPath()), nullptr, false);
            return history.is_array() && !history.empty() && history.back()["t"] == "hello from the pc";
        },
        20s))
        << history.dump();
    EXPECT_EQ(history.back()["f"], "host");
}

TEST_F(BrowserChat, AWindowKilledMidSessionComesBackShowingTheSession) {
    const int page = browser.openViewer(true);
    ASSERT_GE(page, 0);
    const std::string title = "Palvane - 遠端連線中：owner";
    const std::string window = shownWindow(title);
    ASSERT_FALSE(window.empty());
    const std::string pid = firstLine(xvfb.output({"xdotool", "getwindowpid", window}));
    ASSERT_FALSE(pid.empty());
    const std::string empty = settledPicture(window);
    browser.eval(page, "tovrexSendVmsg({t: 'chat', text: '還在嗎'})");
    ASSERT_TRUE(e2e::waitUntil([&] { return picture(window) != empty; }, 20s));
    const std::string withLine = settledPicture(window);

    ASSERT_EQ(kill(std::stoi(pid), SIGKILL), 0);
    // The new window may well get the old one's X id: a new client can take a gone one's id range.
    std::string again;
    ASSERT_TRUE(e2e::waitUntil(
        [&] {
            again = shownWindow(title);
            const std::string owner = firstLine(xvfb.output({"xdotool", "getwindowpid", again}));
            return !owner.empty() && owner != pid;
        },
        30s));
    // The same place, size and lines: the session as it was shown before.
    EXPECT_TRUE(e2e::waitUntil([&] { return picture(again) == withLine; }, 20s));
}

TEST_F(BrowserChat, TheDisconnectButtonAndItsConfirmEndTheSession) {
    const int page = browser.openViewer(true);
    ASSERT_GE(page, 0);
    const std::string window = shownWindow("Palvane - 遠端連線中：owner");
    ASSERT_FALSE(window.empty());
    const auto first = currentSession();
    clickDisconnect(window);
    const std::string box = shownWindow("^Palvane$");
    ASSERT_FALSE(box.empty()) << "no confirm box";
    ASSERT_EQ(xvfb.run({"xdotool", "windowfocus", "--sync", box}), 0);
    ASSERT_EQ(xvfb.run({"xdotool", "key", "alt+y"}), 0);
    const std::string bye = R"(tovrexStats.hmsgs.some((m) => m.t === 'bye'))";
    EXPECT_TRUE(e2e::waitUntil([&] { return browser.eval(page, bye) == json(true); }, 20s));
    EXPECT_TRUE(e2e::waitUntil([&] { return currentSession() != first; }, 20s));
    EXPECT_FALSE(shownWindow("Palvane - 已無遠端連線").empty());
    const json history = json::parse(chattest::readFile(chatHistoryPath()), nullptr, false);
    EXPECT_TRUE(!history.is_array() || history.empty()) << "the notices are not recorded";

    // The next viewer's session is its own: it is shown again and its chat goes on.
    const int next = browser.openViewer(true);
    ASSERT_GE(next, 0);
    EXPECT_FALSE(shownWindow("Palvane - 遠端連線中：owner").empty());
    browser.eval(next, "tovrexSendVmsg({t: 'chat', text: '又回來了'})");
    EXPECT_TRUE(e2e::waitUntil(
        [] { return chattest::readFile(chatHistoryPath()).find("又回來了") != std::string::npos; }, 20s));
    EXPECT_NE(currentSession(), nullptr);
}
