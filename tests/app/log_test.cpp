#include "app/log.h"
#include "support/log_recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

TEST(LogSink, TakesTheLinesWhileInstalled) {
    {
        testsupport::LogRecorder log;
        ::testing::internal::CaptureStdout();
        logLine("[session] one");
        logLine("[session] two");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"[session] one", "[session] two"}));
    }
    ::testing::internal::CaptureStdout();
    logLine("[session] three");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[session] three\n");
}

TEST(LogSink, ChangesWhileOtherThreadsLog) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    std::atomic<int> written{0};
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 4; ++i)
        writers.emplace_back([&] {
            while (!stop) {
                logLine("[test] line");
                ++written;
            }
        });
    std::size_t recorded = 0;
    for (int round = 0; round < 200; ++round) {
        testsupport::LogRecorder log;
        const int before = written.load();
        while (written.load() < before + 2)
            std::this_thread::yield();
        resetLogSink(); // returns once no line is still on its way into this recorder
        recorded += log.lines().size();
    }
    stop = true;
    for (auto& w : writers)
        w.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::size_t printed = 0;
    for (char c : out)
        printed += c == '\n';
    EXPECT_EQ(recorded + printed, static_cast<std::size_t>(written.load())) << "every line goes somewhere";
}

TEST(LogSink, ASinkMayRemoveItselfAndLog) {
    testsupport::LogRecorder outer;
    setLogSink([](const std::string& line) {
        resetLogSink();
        logLine("seen: " + line);
    });
    ::testing::internal::CaptureStdout();
    logLine("[test] first");
    logLine("[test] second");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "seen: [test] first\n[test] second\n");
}
