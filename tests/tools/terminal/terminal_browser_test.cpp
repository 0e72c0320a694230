// A browser viewer works the remote terminal: headless Chromium through the browser rig, the host's
// connect loop in this process as root with the agent's context, the shell run as a real unprivileged
// console user, inside a private network namespace.
#include "app/settings.h"
#include "e2e/browser_host.h"
#include "platform/process.h"
#include "support/test_user.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using hosttest::json;
using namespace std::chrono_literals;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

class BrowserTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("TOVREX_IN_NETNS")) GTEST_SKIP() << "browser tests run inside tests/e2e/netns-run";
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act for the console user";
        ASSERT_TRUE(testuser::ensure());
        // The agent's context: the console user from the session file, settings, chat.json and
        // terminal.log in the test's own folders under TOVREX_ROOT.
        ASSERT_TRUE(agent.open(":99"));

        ASSERT_TRUE(browser.start("512340988"));
    }

    void TearDown() override {
        browser.stop();
        agent.close();
    }

    // A joined page of an account viewer.
    int openViewer() {
        const int page = browser.openViewer(true);
        EXPECT_GE(page, 0);
        return page;
    }

    json eval(int page, const std::string& js) { return browser.eval(page, js); }

    e2e::AgentRoot agent;
    e2e::BrowserHost browser;
};

} // namespace

TEST_F(BrowserTerminal, AnAccountViewerRunsCommandsAsTheConsoleUser) {
    const int page = openViewer();
    const auto tester = userAccount(testuser::name);
    ASSERT_TRUE(tester);
    const json opened = eval(page, "tovrexTermOpen(false)");
    EXPECT_EQ(opened["reply"], (json{{"t", "term-opened"},
                                     {"user", testuser::name},
                                     {"admin", false},
                                     {"cwd", tester->home},
                                     {"idle", 15},
                                     {"shell", "bash"}}));

    json ran = eval(page, "tovrexTermRun(1, 'id -un; cd /tmp; (exit 3)')");
    EXPECT_EQ(ran["out"], std::string(testuser::name) + "\n");
    EXPECT_EQ(ran["reply"]["t"], "term-done") << ran.dump();
    EXPECT_EQ(ran["reply"]["exit"], 3);
    EXPECT_EQ(ran["reply"]["cwd"], "/tmp");

    ran = eval(page, "tovrexTermRun(2, 'pwd; printf done')");
    EXPECT_EQ(ran["out"], "/tmp\ndone");
    EXPECT_EQ(ran["reply"]["exit"], 0);
}

// Not run in CI (a benchmark, by hand): the round trip of a trivial command on an open terminal and
// from a fresh open, and the output throughput of 100 MiB to the viewer, with the host's CPU:
//   tests/e2e/netns-run build/tests/tools/terminal/test_terminal_browser
//       --gtest_also_run_disabled_tests --gtest_filter=BrowserTerminal.DISABLED_Benchmark
TEST_F(BrowserTerminal, DISABLED_Benchmark) {
    const int page = openViewer();
    browser.rig->post("/control/config", {{"textLogLimit", 200}}); // the rig keeps no copy of the output
    std::vector<double> fresh, open;
    int64_t seq = 1;
    for (int round = 0; round < 11; ++round) {
        const json opened = eval(page, "tovrexTermOpen(false)");
        ASSERT_EQ(opened["reply"]["t"], "term-opened") << opened.dump();
        const json ran = eval(page, "tovrexTermRun(" + std::to_string(seq++) + ", 'true')");
        ASSERT_EQ(ran["reply"]["t"], "term-done") << ran.dump();
        if (round > 0) fresh.push_back(opened["ms"].get<double>() + ran["ms"].get<double>());
        ASSERT_EQ(eval(page, "tovrexTermClose()"), (json{{"t", "term-closed"}, {"reason", "closed"}}));
    }
    ASSERT_EQ(eval(page, "tovrexTermOpen(false)")["reply"]["t"], "term-opened");
    for (int round = 0; round < 101; ++round) {
        const json ran = eval(page, "tovrexTermRun(" + std::to_string(seq++) + ", 'true')");
        ASSERT_EQ(ran["reply"]["t"], "term-done") << ran.dump();
        if (round > 0) open.push_back(ran["ms"].get<double>());
    }
    std::printf("[bench] open, run true, term-done: median %.1f ms (%.1f to %.1f)\n", median(fresh),
                *std::min_element(fresh.begin(), fresh.end()), *std::max_element(fresh.begin(), fresh.end()));
    std::printf("[bench] run true to term-done on an open terminal: median %.1f ms (%.1f to %.1f)\n",
                median(open), *std::min_element(open.begin(), open.end()),
                *std::max_element(open.begin(), open.end()));

    std::vector<double> rates, cpu;
    for (int round = 0; round < 4; ++round) {
        const double before = cpuSeconds();
        const json ran =
            eval(page, "tovrexTermRun(" + std::to_string(seq++) + ", 'yes | head -c 100M', false)");
        ASSERT_EQ(ran["bytes"], 100 * 1024 * 1024) << ran.dump().substr(0, 300);
        const double seconds = ran["ms"].get<double>() / 1000;
        if (round == 0) continue; // warm-up
        rates.push_back(100 * 1.048576 / seconds);
        cpu.push_back(100 * (cpuSeconds() - before) / seconds);
    }
    std::printf("[bench] yes | head -c 100M to the viewer: median %.1f MB/s (%.1f to %.1f), host CPU median "
                "%.0f%%\n",
                median(rates), *std::min_element(rates.begin(), rates.end()),
                *std::max_element(rates.begin(), rates.end()), median(cpu));
}
