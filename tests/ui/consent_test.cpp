// askConsoleUser on a private Xvfb display: Yes, No, the window manager's close, the time-out, and
// no display at all.
#include "support/xvfb.h"
#include "ui/ui.h"
#include "ui/ui_client.h"
#include "ui_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

class ConsentBox : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(xvfb.start("800x600x24")) << "Xvfb did not start";
        display = xvfb.display();

        char pattern[] = "/tmp/tovrex-consent-XXXXXX";
        root = mkdtemp(pattern);
        mkdir((root + "/run").c_str(), 0700);
        mkdir((root + "/run/tovrex").c_str(), 0700);
        std::ofstream(root + "/run/tovrex/console-session") << "ID=1\nUSER=root\nDISPLAY=" << display << "\n";
        setenv("TOVREX_ROOT", root.c_str(), 1);
        setUiProgram(UI_PROGRAM);
    }

    static void TearDownTestSuite() {
        xvfb.stop();
        std::system(("rm -rf '" + root + "'").c_str());
    }

    // Shows the box, waits until it is mapped, then takes the steps: keys, or "wm-close" for the
    // window manager's close.
    static int answerWith(const std::vector<std::string>& steps) {
        auto answer = std::async(std::launch::async, [] { return askConsoleUser("有人想連線？", 20); });
        const std::string window = uitest::firstLine(
            xvfb.output({"xdotool", "search", "--sync", "--onlyvisible", "--name", "遠端連線要求"}));
        EXPECT_FALSE(window.empty());
        std::vector<std::string> keys = {"xdotool", "key", "--delay", "50"};
        auto pressKeys = [&] {
            if (keys.size() > 4) {
                EXPECT_EQ(xvfb.run(keys), 0);
            }
            keys.resize(4);
        };
        for (const std::string& step : steps) {
            if (step != "wm-close") {
                keys.push_back(step);
                continue;
            }
            pressKeys();
            EXPECT_TRUE(uitest::closeLikeAWindowManager(display, std::stoul(window)));
        }
        pressKeys();
        return answer.get();
    }

    static inline testsupport::Xvfb xvfb;
    static inline std::string display;
    static inline std::string root;
};

TEST_F(ConsentBox, KeysGiveTheAnswer) {
    struct Case {
        std::vector<std::string> keys;
        int expected;
    } cases[] = {
        {{"Return"}, 0},        // No is the default button
        {{"Tab", "Return"}, 1}, // to Yes, then press it
        {{"alt+y"}, 1},
        {{"alt+n"}, 0},
        // The box has no close of its own: after the window manager's close it is still there.
        {{"wm-close", "alt+y"}, 1},
        {{"wm-close", "Return"}, 0},
        {{"Escape", "alt+y"}, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answerWith(c.keys), c.expected) << c.keys.front() << " " << c.keys.back();
}

TEST_F(ConsentBox, UnansweredBoxTimesOut) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(askConsoleUser("無人回答", 1), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(ConsentBox, NoDisplayAnswersAtOnce) {
    std::string unused = root + "/run/tovrex/console-session";
    std::ofstream(unused) << "ID=1\nUSER=root\nDISPLAY=:31999\n";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(askConsoleUser("沒有畫面", 20), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    std::ofstream(unused) << "ID=1\nUSER=root\nDISPLAY=" << display << "\n";
}

} // namespace
