#include "app/console.h"
#include "app/log.h"

#include "app_test_util.h"
#include "support/test_user.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <pty.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <thread>

using apptest::readFile;
using apptest::runChild;
using apptest::TempHome;
using apptest::writeFile;

TEST(LogFile, RotationAtFiveMebibytes) {
    TempHome home;
    const std::string path = home.path("logs/host.log");
    struct Case {
        std::size_t size;
        bool kept;
    };
    for (const Case c : {Case{5242880, true}, Case{5242881, false}, Case{0, true}}) {
        writeFile(path, std::string(c.size, 'a'));
        const auto result = runChild([&]() {
            redirectOutputToLogFile(path);
            std::printf("out\n");
            std::fprintf(stderr, "err\n");
            logLine("[signal] line");
            return 0;
        });
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "") << "nothing is left on the old output";
        const std::string text = readFile(path);
        const std::string tail = "out\nerr\n[signal] line\n"; // bare line feeds
        EXPECT_EQ(text.size(), (c.kept ? c.size : 0) + tail.size()) << c.size;
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    }
    EXPECT_EQ(apptest::modeOf(path), 0600u);
}

// A root run may log into a folder of someone else's: whatever that person put under the log's name, the
// lines go to a file of its own, nothing behind the name changes, and the log is the folder owner's.
TEST(LogFile, WhatIsPutUnderTheLogsNameIsReplacedNotFollowed) {
    TempHome home;
    const std::string folder = home.path("user-folder");
    const std::string victim = home.path("victim");
    const std::string log = folder + "/tovrex-gui.log";
    std::filesystem::create_directories(folder);
    const bool root = geteuid() == 0 && testuser::ensure();
    const passwd* owner = root ? getpwnam(testuser::name) : nullptr;
    if (owner) {
        ASSERT_EQ(chown(folder.c_str(), owner->pw_uid, owner->pw_gid), 0);
    }
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string before; // what the log holds before the run's lines
    };
    const Case cases[] = {
        {"nothing", [] {}, ""},
        {"an earlier log", [&] { writeFile(log, "old\n"); }, "old\n"},
        {"a link", [&] { std::filesystem::create_symlink(victim, log); }, ""},
        {"a second name", [&] { std::filesystem::create_hard_link(victim, log); }, ""},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(log.c_str(), 0600), 0); }, ""},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(log);
        writeFile(victim, "keep\n");
        c.plant();
        const auto result = runChild([&]() {
            redirectOutputToLogFile(log);
            std::printf("line\n");
            return 0;
        });
        EXPECT_EQ(result.out, "") << c.what;
        EXPECT_EQ(readFile(victim), "keep\n") << c.what;
        struct stat info {};
        ASSERT_EQ(lstat(log.c_str(), &info), 0) << c.what;
        ASSERT_TRUE(S_ISREG(info.st_mode)) << c.what; // a FIFO left there would block the read below
        EXPECT_EQ(info.st_nlink, 1u) << c.what;
        EXPECT_EQ(readFile(log), c.before + "line\n") << c.what;
        if (owner) {
            EXPECT_EQ(info.st_uid, owner->pw_uid) << c.what;
        }
    }
}

TEST(LogFile, MissingFolderLeavesOutputWhereItWas) {
    TempHome home;
    const auto result = runChild([&]() {
        redirectOutputToLogFile(home.path("no/such/folder/x.log"));
        logLine("[signal] still here");
        return 0;
    });
    EXPECT_EQ(result.out, "[signal] still here\n");
}

TEST(Console, PipedAnswers) {
    const auto result = runChild(
        []() {
            const std::string a = promptLine("A:");
            const std::string b = promptHidden("B:");
            const std::string c = promptLine("C:");
            const std::string d = promptLine("D:");
            const std::string e = promptLine("E:"); // end of input
            std::printf("|%s|%s|%s|%s|%s|\n", a.c_str(), b.c_str(), c.c_str(), d.c_str(), e.c_str());
            setConsoleTitle("not a terminal");
            waitForEnter(); // returns at end of input
            return 0;
        },
        "wss://a.test\r\nsecret\n\nlast \xff\r");
    EXPECT_EQ(result.status, 0);
    // The hidden prompt adds no line break of its own when the input is not a terminal.
    EXPECT_EQ(result.out, "A:B:C:D:E:|wss://a.test|secret||last \xff||\n\n按 Enter 結束...");
}

using apptest::Pty;
using apptest::startPty;

TEST(Console, HiddenPromptOnATerminal) {
    Pty pty = startPty([]() {
        const std::string secret = promptHidden("密碼：");
        const std::string visible = promptLine("帳號：");
        std::printf("<%s><%s>\n", secret.c_str(), visible.c_str());
        return 0;
    });
    ASSERT_GT(pty.pid, 0);
    ASSERT_TRUE(pty.waitFor("密碼："));
    ASSERT_TRUE(pty.waitForEcho(false));
    pty.send("hunter2\n");
    ASSERT_TRUE(pty.waitFor("帳號："));
    ASSERT_TRUE(pty.waitForEcho(true));
    pty.send("alice\n");
    ASSERT_TRUE(pty.waitFor("<hunter2><alice>"));
    EXPECT_EQ(pty.finish(), 0);
    const std::string before = pty.seen.substr(0, pty.seen.find("<hunter2>"));
    EXPECT_EQ(before.find("hunter2"), std::string::npos) << "the password was echoed";
    EXPECT_NE(before.find("alice"), std::string::npos) << "the visible answer is echoed";
    // The hidden answer's Enter is replaced by a line break of our own.
    EXPECT_NE(before.find("密碼：\r\n帳號："), std::string::npos) << before;
}

TEST(Console, LongTerminalLineIsCutAt511Units) {
    Pty pty = startPty([]() {
        const std::string first = promptLine("A:");
        const std::string second = promptLine("B:");
        std::printf("<%zu %zu>\n", first.size(), second.size());
        return 0;
    });
    ASSERT_GT(pty.pid, 0);
    ASSERT_TRUE(pty.waitFor("A:"));
    std::string line;
    for (int i = 0; i < 600; ++i)
        line += "中";
    pty.send(line + "\n");
    // 511 characters of three bytes each, then the remaining 89 for the next prompt.
    ASSERT_TRUE(pty.waitFor("<1533 267>"));
    EXPECT_EQ(pty.finish(), 0);
}

TEST(Console, TitleOnlyOnATerminal) {
    Pty pty = startPty([]() {
        setConsoleTitle("tovrex \x1b[31m 123");
        std::printf("done\n");
        return 0;
    });
    ASSERT_GT(pty.pid, 0);
    ASSERT_TRUE(pty.waitFor("done"));
    EXPECT_NE(pty.seen.find("\x1b]0;tovrex [31m 123\x07"), std::string::npos);
    EXPECT_EQ(pty.finish(), 0);
}

TEST(Console, InterruptAtAHiddenPromptRestoresEcho) {
    Pty pty = startPty([]() {
        promptHidden("密碼：");
        return 0;
    });
    ASSERT_GT(pty.pid, 0);
    ASSERT_TRUE(pty.waitFor("密碼："));
    ASSERT_TRUE(pty.waitForEcho(false));
    pty.send("\x03"); // Ctrl+C
    int status = 0;
    ::waitpid(pty.pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    termios t{};
    ASSERT_EQ(::tcgetattr(pty.master, &t), 0);
    EXPECT_NE(t.c_lflag & ECHO, 0u);
    ::close(pty.master);
}
