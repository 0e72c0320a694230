// askConsoleUser on a private Xvfb display: Yes, No, the time-out, and no display at all.
#include "ui/consent.h"
#include "ui/ui.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs a program on the test display from an argument list; its exit status.
int run(std::vector<std::string> args, const std::string& display) {
    args.insert(args.begin(), {"env", "DISPLAY=" + display});
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork(); // the child only execs
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ConsentBox : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Parallel tests start X servers too; a lost race for a display number is tried again.
        for (int attempt = 0; attempt < 5 && display.empty(); ++attempt)
            display = startXvfb();
        ASSERT_FALSE(display.empty()) << "Xvfb did not start";

        char pattern[] = "/tmp/tovrex-consent-XXXXXX";
        root = mkdtemp(pattern);
        mkdir((root + "/run").c_str(), 0700);
        mkdir((root + "/run/tovrex").c_str(), 0700);
        std::ofstream(root + "/run/tovrex/console-session") << "ID=1\nUSER=root\nDISPLAY=" << display << "\n";
        setenv("TOVREX_ROOT", root.c_str(), 1);
        setConsentBoxProgram(CONSENT_BOX_PROGRAM);
    }

    static std::string startXvfb() {
        int fds[2];
        if (pipe(fds) != 0) return {};
        std::string fd = std::to_string(fds[1]);
        xvfb = fork(); // the child only execs
        if (xvfb == 0) {
            close(fds[0]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0",
                   "800x600x24", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // Xvfb writes the number and the line break separately: read up to the line break, so the
        // pipe stays open for the second write.
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number.push_back(c);
        close(fds[0]);
        if (number.empty()) {
            waitpid(xvfb, nullptr, 0);
            xvfb = -1;
            return {};
        }
        return ":" + number;
    }

    static void TearDownTestSuite() {
        if (xvfb > 0) {
            kill(xvfb, SIGTERM);
            waitpid(xvfb, nullptr, 0);
        }
        std::system(("rm -rf '" + root + "'").c_str());
    }

    // Shows the box, waits until it is mapped, then types the keys.
    static int answerWith(const std::vector<std::string>& keys) {
        auto answer = std::async(std::launch::async, [] { return askConsoleUser("有人想連線？", 20); });
        EXPECT_EQ(run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "遠端連線要求"}, display),
                  0);
        std::vector<std::string> command = {"xdotool", "key", "--delay", "50"};
        command.insert(command.end(), keys.begin(), keys.end());
        EXPECT_EQ(run(command, display), 0);
        return answer.get();
    }

    static inline pid_t xvfb = -1;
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
    };
    for (const auto& c : cases)
        EXPECT_EQ(answerWith(c.keys), c.expected) << c.keys.front();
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
