// The console session from the session file that tests and hosts without logind write, the choice
// among logind's sessions, a login screen's display and the user's own desktop environment.
#include "platform/internal.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/user_files.h"
#include "support/test_user.h"
#include "temp_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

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
    // A host running as the session's user gives its own desktop values: only LANG is set here.
    std::erase_if(vars, [](const std::string& v) {
        for (const char* name : {"XDG_RUNTIME_DIR=", "LC_", "XMODIFIERS=", "GTK_IM_MODULE=", "QT_IM_MODULE=",
                                 "DBUS_SESSION_BUS_ADDRESS="})
            if (v.rfind(name, 0) == 0) return true;
        return false;
    });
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

TEST_F(ConsoleSessionFile, ALoginScreenIsTheAgentsAloneAndOtherClassesAreNobody) {
    struct Case {
        const char* text;
        bool console;     // consoleSession() gives it
        bool agent;       // agentSession() gives it
        bool unreachable; // agentSession() says why there is none
    };
    const Case cases[] = {
        {"ID=u1\nUSER=root\nDISPLAY=:5\n", true, true, false},
        {"ID=u1\nUSER=root\nDISPLAY=:5\nCLASS=user\n", true, true, false},
        {"ID=g1\nUSER=root\nDISPLAY=:5\nCLASS=greeter\n", false, true, false},
        {"ID=g1\nUSER=root\nDISPLAY=:5\nCLASS=lock-screen\n", false, false, false},
        {"ID=g1\nUSER=root\nDISPLAY=:5\nCLASS=\n", false, false, false},
        {"ID=g2\nUSER=root\nCLASS=greeter\n", false, false, true}, // a Wayland greeter: no X11 display
        {"ID=g2\nUSER=root\nDISPLAY=wayland-0\nCLASS=greeter\n", false, false, true},
        {"ID=g3\nUSER=no-such-user-here\nDISPLAY=:5\nCLASS=greeter\n", false, false, false},
        {"ID=u2\nUSER=root\n", false, false, false},
    };
    for (const Case& c : cases) {
        TempEnv::writeFile(file, c.text);
        EXPECT_EQ(consoleSession().has_value(), c.console) << c.text;
        std::string why = "stale";
        const auto agent = agentSession(&why);
        EXPECT_EQ(agent.has_value(), c.agent) << c.text;
        if (agent) {
            EXPECT_EQ(agent->display, ":5");
            EXPECT_EQ(agent->loginScreen, !c.console) << c.text;
        }
        if (c.unreachable)
            EXPECT_NE(why.find("g2"), std::string::npos) << c.text << why;
        else
            EXPECT_EQ(why, "") << c.text;
    }
}

TEST_F(ConsoleSessionFile, PidNamesAProcessOfTheSession) {
    const std::pair<const char*, pid_t> cases[] = {{"PID=4242\n", 4242}, {"PID=42x\n", -1}, {"PID=-4\n", -1},
                                                   {"PID=\n", -1},      {"", -1}};
    for (const auto& [line, pid] : cases) {
        TempEnv::writeFile(file, std::string("ID=1\nUSER=root\nDISPLAY=:5\n") + line);
        const auto session = consoleSession();
        ASSERT_TRUE(session) << line;
        EXPECT_EQ(session->process, pid) << line;
    }
}

TEST(LogindChoice, ClassTypeAndDisplay) {
    using platform_detail::SessionChoice;
    struct Case {
        const char* sessionClass;
        const char* type;
        const char* display;
        SessionChoice console; // for consoleSession()
        SessionChoice agent;   // for the service's agent
    };
    const Case cases[] = {
        {"user", "x11", ":0", SessionChoice::user, SessionChoice::user},
        {"user", "wayland", ":1", SessionChoice::user, SessionChoice::user},
        {"user", "x11", "", SessionChoice::nobody, SessionChoice::nobody},
        {"user", "tty", ":0", SessionChoice::nobody, SessionChoice::nobody},
        {"greeter", "x11", ":0", SessionChoice::nobody, SessionChoice::loginScreen},
        {"greeter", "x11", "", SessionChoice::nobody, SessionChoice::unreachableLoginScreen},
        {"greeter", "wayland", ":1024", SessionChoice::nobody, SessionChoice::unreachableLoginScreen},
        {"lock-screen", "x11", ":0", SessionChoice::nobody, SessionChoice::nobody},
        {"background", "unspecified", "", SessionChoice::nobody, SessionChoice::nobody},
        {"", "", "", SessionChoice::nobody, SessionChoice::nobody},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.sessionClass) + "/" + c.type + "/" + c.display;
        EXPECT_EQ(platform_detail::logindChoice(c.sessionClass, c.type, c.display, false), c.console) << name;
        EXPECT_EQ(platform_detail::logindChoice(c.sessionClass, c.type, c.display, true), c.agent) << name;
    }
}

// Stand-ins started with the environment or command line a display manager's processes have.
class StandIns {
public:
    ~StandIns() {
        for (ChildProcess& child : children)
            child.kill();
    }
    pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::optional<UserAccount>& as = std::nullopt) {
        SpawnRequest request;
        request.argv = argv;
        request.environment = env;
        request.identity = as;
        request.workingDirectory = "/";
        std::string error;
        auto child = spawnProcess(request, error);
        EXPECT_TRUE(child) << error;
        if (!child) return -1;
        children.push_back(std::move(*child));
        return children.back().pid();
    }
    // A shell that stays, named like an X server, with the X server's arguments after its own.
    pid_t xServer(const std::string& folder, const std::vector<std::string>& arguments) {
        const std::string program = folder + "/Xorg";
        std::error_code ignored;
        std::filesystem::create_symlink("/bin/sh", program, ignored);
        std::vector<std::string> argv = {program, "-c", "sleep 600; exit 0"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return start(argv, {});
    }

private:
    std::vector<ChildProcess> children;
};

TEST(LoginScreenDisplay, FromAGreeterProcessElseTheXServersAuth) {
    TempEnv env;
    const auto greeter = userAccount(geteuid()); // the stand-ins run as ourselves: the greeter account
    ASSERT_TRUE(greeter);
    const std::string cookie = env.path("greeter.xauth"), serverCookie = env.path("server.xauth");
    TempEnv::writeFile(cookie, "x");
    TempEnv::writeFile(serverCookie, "x");
    StandIns standIns;
    const pid_t shell = standIns.start({"/bin/sleep", "600"}, {"DISPLAY=:7", "XAUTHORITY=" + cookie});
    const pid_t shellWithoutCookie = standIns.start({"/bin/sleep", "600"}, {"DISPLAY=:7"});
    const pid_t otherDisplay = standIns.start({"/bin/sleep", "600"}, {"DISPLAY=:9", "XAUTHORITY=" + cookie});
    const pid_t lightdmServer = standIns.xServer(env.path(""), {":7", "-seat", "seat0", "-auth", serverCookie});
    const pid_t gdmServer = standIns.xServer(env.path(""), {"vt1", "-displayfd", "3", "-auth", serverCookie});
    const pid_t otherServer = standIns.xServer(env.path(""), {":8", "-auth", serverCookie});
    const pid_t noAuthServer = standIns.xServer(env.path(""), {":7", "-auth", env.path("gone")});
    struct Case {
        const char* name;
        std::string logindDisplay;
        std::vector<pid_t> session;
        std::vector<pid_t> servers;
        bool found;
        std::string display;
        std::string xauthority;
    };
    const Case cases[] = {
        {"the greeter's environment", "", {shell}, {lightdmServer}, true, ":7", cookie},
        {"logind names the display", ":7", {shellWithoutCookie, shell}, {}, true, ":7", cookie},
        {"a process on another display", ":7", {otherDisplay}, {}, true, ":7", ""},
        {"lightdm: a root X server outside the session names the display", ":7", {shellWithoutCookie},
         {otherServer, lightdmServer}, true, ":7", serverCookie},
        {"lightdm without any greeter process yet", ":7", {}, {lightdmServer}, true, ":7", serverCookie},
        {"gdm3: -displayfd, the server in the session", "", {gdmServer, shellWithoutCookie}, {gdmServer},
         true, ":7", serverCookie},
        {"gdm3's server outside the session is not ours", "", {shellWithoutCookie}, {gdmServer}, true, ":7", ""},
        {"a server of another display", ":7", {}, {otherServer}, true, ":7", ""},
        {"a server whose -auth file is gone", ":7", {}, {noAuthServer}, true, ":7", ""},
        {"nothing names a display", "", {}, {lightdmServer, gdmServer}, false, "", ""},
    };
    for (const Case& c : cases) {
        ConsoleSession session;
        session.user = *greeter;
        session.display = c.logindDisplay;
        EXPECT_EQ(platform_detail::findLoginScreenDisplay(session, c.session, c.servers), c.found) << c.name;
        EXPECT_EQ(session.display, c.display) << c.name;
        EXPECT_EQ(session.xauthority, c.xauthority) << c.name;
    }
}

TEST(LoginScreenDisplay, ServersOfOtherAccountsAndProcessesOfOthersDoNotCount) {
    if (!testuser::ensure()) GTEST_SKIP() << "needs root to make the test account";
    TempEnv env;
    const auto greeter = userAccount(testuser::name);
    ASSERT_TRUE(greeter);
    const std::string cookie = env.path("greeter.xauth");
    TempEnv::writeFile(cookie, "x");
    StandIns standIns;
    // Root's own process is no greeter's; a server as the greeter account or root is.
    const pid_t rootProcess = standIns.start({"/bin/sleep", "600"}, {"DISPLAY=:7", "XAUTHORITY=" + cookie});
    const pid_t greeterProcess =
        standIns.start({"/bin/sleep", "600"}, {"DISPLAY=:7", "XAUTHORITY=" + cookie}, greeter);
    ConsoleSession session;
    session.user = *greeter;
    EXPECT_FALSE(platform_detail::findLoginScreenDisplay(session, {rootProcess}, {}));
    EXPECT_TRUE(platform_detail::findLoginScreenDisplay(session, {rootProcess, greeterProcess}, {}));
    EXPECT_EQ(session.display, ":7");
    EXPECT_EQ(session.xauthority, cookie);
}

// The desktop values of a root host's programs for the console user come from that user's session.
class DesktopEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testuser::ensure()) GTEST_SKIP() << "needs root to make the test account";
        setUserFileHelper(testuser::reachableCopy(FILEOP_PROGRAM));
        user = *userAccount(testuser::name);
        env.set("LANG", "C.UTF-8");
        // A home of its own: tests running at the same time share the account.
        chmod(env.path("").c_str(), 0711);
        home = env.path("user-home");
        std::filesystem::create_directories(home);
        ASSERT_EQ(chown(home.c_str(), user.uid, user.gid), 0);
        dmrc = home + "/.dmrc";
    }
    std::vector<std::string> desktopOf(pid_t process, const std::string& sessionFileLines = {}) {
        std::string text = "ID=5\nUSER=" + user.name + "\nDISPLAY=:5\nXAUTHORITY=/tmp/a\n" + sessionFileLines;
        if (process > 0) text += "PID=" + std::to_string(process) + "\n";
        TempEnv::writeFile(env.path("root/run/tovrex/console-session"), text);
        auto session = consoleSession();
        EXPECT_TRUE(session);
        if (!session) return {};
        session->user.home = home;
        auto vars = desktopEnvironment(*session);
        std::erase_if(vars, [](const std::string& v) { return v.rfind("XDG_RUNTIME_DIR=", 0) == 0; });
        return vars;
    }
    TempEnv env;
    UserAccount user;
    std::string home, dmrc;
    StandIns standIns;
};

TEST_F(DesktopEnvironment, FromTheSessionsOwnProcess) {
    const std::vector<std::string> desktop = {"LANG=zh_TW.UTF-8",
                                              "LC_TIME=en_GB.UTF-8",
                                              "XMODIFIERS=@im=fcitx",
                                              "GTK_IM_MODULE=fcitx",
                                              "QT_IM_MODULE=fcitx",
                                              "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1/bus"};
    std::vector<std::string> started = desktop;
    started.insert(started.begin(), {"DISPLAY=:5", "HOME=/nowhere"});
    started.push_back("PATH=/no/such");
    const pid_t process = standIns.start({"/bin/sleep", "600"}, started, user);
    std::vector<std::string> expected = {"DISPLAY=:5", "XAUTHORITY=/tmp/a"};
    expected.insert(expected.end(), desktop.begin(), desktop.end());
    EXPECT_EQ(desktopOf(process), expected);
}

TEST_F(DesktopEnvironment, ALocaleNoProcessGivesIsTheUsersChoice) {
    // Root's process is not the user's, and a process of the user's without DISPLAY is not the desktop.
    const pid_t rootProcess = standIns.start({"/bin/sleep", "600"}, {"DISPLAY=:5", "LANG=de_DE.UTF-8"});
    const pid_t noDisplay = standIns.start({"/bin/sleep", "600"}, {"LANG=de_DE.UTF-8"}, user);
    const pid_t imOnly = standIns.start({"/bin/sleep", "600"}, {"DISPLAY=:5", "XMODIFIERS=@im=ibus"}, user);
    const std::string accounts = env.path("root/var/lib/AccountsService/users/") + user.name;
    const std::string defaults = env.path("root/etc/default/locale");
    struct Case {
        const char* name;
        pid_t process;
        std::string accountsService, dmrc, defaults;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"AccountsService first", rootProcess, "[User]\nLanguage=zh_TW.UTF-8\n", "[Desktop]\nLanguage=fr_FR.utf8\n",
         "LANG=\"en_US.UTF-8\"\n", {"LANG=zh_TW.UTF-8"}},
        {"then ~/.dmrc", noDisplay, "[User]\nLanguage=\n", "[Desktop]\nLanguage=fr_FR.utf8\n", "LANG=en_US.UTF-8\n",
         {"LANG=fr_FR.utf8"}},
        {"then the machine's default", -1, "", "", "LANG=\"en_US.UTF-8\"\nLC_TIME='en_GB.UTF-8'\nLANGUAGE=en\n",
         {"LANG=en_US.UTF-8", "LC_TIME=en_GB.UTF-8"}},
        {"the input method still comes from the desktop", imOnly, "[User]\nLanguage=zh_TW.UTF-8\n", "", "",
         {"XMODIFIERS=@im=ibus", "LANG=zh_TW.UTF-8"}},
        {"nothing that is no locale name", -1, "Language=zh_TW; rm -rf /\n", "", "LANG=$(id)\n", {"LANG=C.UTF-8"}},
        {"else our own LANG", -1, "", "", "", {"LANG=C.UTF-8"}},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(accounts);
        std::filesystem::remove(defaults);
        std::filesystem::remove(dmrc);
        if (!c.accountsService.empty()) TempEnv::writeFile(accounts, c.accountsService);
        if (!c.defaults.empty()) TempEnv::writeFile(defaults, c.defaults);
        if (!c.dmrc.empty()) {
            TempEnv::writeFile(dmrc, c.dmrc);
            ASSERT_EQ(chown(dmrc.c_str(), user.uid, user.gid), 0);
        }
        std::vector<std::string> expected = {"DISPLAY=:5", "XAUTHORITY=/tmp/a"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(desktopOf(c.process), expected) << c.name;
    }
}

// ~/.dmrc is the user's: a link there to a file only root may read gives nothing.
TEST_F(DesktopEnvironment, TheUsersDmrcIsReadWithTheUsersRights) {
    const std::string secret = env.path("secret");
    TempEnv::writeFile(secret, "[Desktop]\nLanguage=fr_FR.utf8\n");
    chmod(secret.c_str(), 0600);
    std::filesystem::create_symlink(secret, dmrc);
    EXPECT_EQ(desktopOf(-1), (std::vector<std::string>{"DISPLAY=:5", "XAUTHORITY=/tmp/a", "LANG=C.UTF-8"}));
}

TEST(DesktopEnvironmentOfOurOwn, AHostRunningAsTheUserKeepsItsOwn) {
    TempEnv env;
    env.set("LANG", "zh_TW.UTF-8");
    env.set("XMODIFIERS", "@im=fcitx");
    env.set("LC_ALL", std::nullopt);
    StandIns standIns;
    const pid_t process = standIns.start({"/bin/sleep", "600"}, {"DISPLAY=:5", "LANG=de_DE.UTF-8"});
    auto own = userAccount(geteuid());
    ASSERT_TRUE(own);
    TempEnv::writeFile(env.path("root/run/tovrex/console-session"),
                       "ID=5\nUSER=" + own->name + "\nDISPLAY=:5\nPID=" + std::to_string(process) + "\n");
    const auto session = consoleSession();
    ASSERT_TRUE(session);
    const auto vars = desktopEnvironment(*session);
    EXPECT_NE(std::find(vars.begin(), vars.end(), "LANG=zh_TW.UTF-8"), vars.end());
    EXPECT_NE(std::find(vars.begin(), vars.end(), "XMODIFIERS=@im=fcitx"), vars.end());
    EXPECT_EQ(std::find(vars.begin(), vars.end(), "LANG=de_DE.UTF-8"), vars.end());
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
