// The console session from the session file that tests and hosts without logind write.
#include "platform/process.h"
#include "support/test_user.h"
#include "temp_env.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

namespace {

class ConsoleSessionFile : public ::testing::Test {
protected:
    TempEnv env;
    std::string file = env.path("root/run/tovrex/console-session");
};

TEST_F(ConsoleSessionFile, NobodyAtTheConsoleWithoutTheFile) {
    EXPECT_FALSE(consoleSession());
}

TEST_F(ConsoleSessionFile, ReadsEveryField) {
    TempEnv::writeFile(file, "ID=c2\nUSER=root\nDISPLAY=:5\nXAUTHORITY=/tmp/auth\n");
    const auto session = consoleSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->id, "c2");
    EXPECT_EQ(session->user.name, "root");
    EXPECT_EQ(session->user.uid, 0u);
    EXPECT_EQ(session->user.gid, 0u);
    EXPECT_EQ(session->user.home, "/root");
    EXPECT_EQ(session->display, ":5");
    EXPECT_EQ(session->xauthority, "/tmp/auth");
}

TEST_F(ConsoleSessionFile, CrLfLinesAndUnknownKeys) {
    TempEnv::writeFile(file, "ID=7\r\nSEAT=seat0\r\nUSER=root\r\nDISPLAY=:1.0\r\n");
    const auto session = consoleSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->id, "7");
    EXPECT_EQ(session->display, ":1.0");
}

TEST_F(ConsoleSessionFile, BadFilesMeanNobody) {
    const std::string cases[] = {
        "ID=1\nUSER=no-such-user-here\nDISPLAY=:0\n", // an account that does not exist
        "ID=1\nDISPLAY=:0\n",                         // no user
        "ID=1\nUSER=root\n",                          // no display
        "ID=1\nUSER=root\nDISPLAY=:0 -auth x\n",      // not a display name
        "ID=1\nUSER=root\nDISPLAY=0\n",
        std::string("ID=1\nUSER=root\nDISPLAY=:0\n") + std::string(2 << 20, '#'), // not a small file
    };
    for (const std::string& text : cases) {
        TempEnv::writeFile(file, text);
        EXPECT_FALSE(consoleSession()) << text.substr(0, 60);
    }
}

TEST_F(ConsoleSessionFile, TheUsersAccountAndXauthorityFallback) {
    if (!testuser::ensure()) GTEST_SKIP() << "needs root to make the test account";
    const auto account = userAccount(testuser::name);
    ASSERT_TRUE(account);
    TempEnv::writeFile(file, std::string("ID=3\nUSER=") + testuser::name + "\nDISPLAY=:9\n");
    auto session = consoleSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->user.uid, account->uid);
    EXPECT_EQ(session->user.gid, account->gid);
    EXPECT_EQ(session->user.home, account->home);
    EXPECT_EQ(session->user.groups, account->groups);
    EXPECT_EQ(session->xauthority, ""); // none in the file and none in the home folder

    const std::string cookie = account->home + "/.Xauthority";
    TempEnv::writeFile(cookie, "cookie");
    session = consoleSession();
    unlink(cookie.c_str());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->xauthority, cookie);
}

TEST_F(ConsoleSessionFile, WindowsGoToTheConsoleElseOurOwnDisplayWhenNotRoot) {
    env.set("DISPLAY", ":42");
    env.set("XAUTHORITY", "/tmp/own");
    TempEnv::writeFile(file, "ID=1\nUSER=root\nDISPLAY=:5\n");
    auto target = sessionForWindows();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->display, ":5");

    unlink(file.c_str());
    target = sessionForWindows();
    if (geteuid() == 0) {
        EXPECT_FALSE(target); // root never borrows its own display for the console user
    } else {
        ASSERT_TRUE(target);
        EXPECT_EQ(target->display, ":42");
        EXPECT_EQ(target->xauthority, "/tmp/own");
        EXPECT_EQ(target->user.uid, geteuid());
        EXPECT_EQ(target->id, "");
    }
}

TEST_F(ConsoleSessionFile, EnvironmentForTheSession) {
    env.set("LANG", "zh_TW.UTF-8");
    TempEnv::writeFile(file, "ID=1\nUSER=root\nDISPLAY=:5\nXAUTHORITY=/tmp/auth\n");
    const auto session = consoleSession();
    ASSERT_TRUE(session);
    auto vars = sessionEnvironment(*session);
    std::erase_if(vars, [](const std::string& v) { return v.rfind("XDG_RUNTIME_DIR=", 0) == 0; });
    const std::vector<std::string> expected = {"HOME=/root",
                                               "USER=root",
                                               "LOGNAME=root",
                                               "SHELL=" + session->user.shell,
                                               "PATH=/usr/local/bin:/usr/bin:/bin",
                                               "DISPLAY=:5",
                                               "XAUTHORITY=/tmp/auth",
                                               "LANG=zh_TW.UTF-8"};
    EXPECT_EQ(vars, expected);
}

TEST(UserAccounts, LookUpByNameAndId) {
    const auto root = userAccount("root");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->uid, 0u);
    EXPECT_NE(std::find(root->groups.begin(), root->groups.end(), gid_t(0)), root->groups.end());
    const auto same = userAccount(uid_t(0));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->name, "root");
    EXPECT_FALSE(userAccount(""));
    EXPECT_FALSE(userAccount(std::string("ro\0ot", 5)));
    EXPECT_FALSE(userAccount("no-such-user-here"));
}

} // namespace
