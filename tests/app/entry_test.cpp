#include "app/entry.h"
#include "app/options.h"
#include "app/settings.h"

#include "app_test_util.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using apptest::readFile;
using apptest::runChild;
using apptest::runProgram;
using apptest::TempHome;
using apptest::writeFile;

// Every run of the whole program here takes a path that ends before the host's connect loop.

TEST(Entry, VersionLine) {
    TempHome home;
    const auto r = runProgram({"--version", "--bogus"});
    EXPECT_EQ(r.out, "tovrex 0.12.3\n");
    EXPECT_EQ(r.status, 0);
}

TEST(Entry, TheCommandLineTakesEffectAfterParsing) {
    TempHome home;
    setConfigDir("");
    Options options;
    options.configDir = home.path("cfg");
    applyProcessOptions(options);
    EXPECT_EQ(settingsPath(SettingsScope::User), home.path("cfg/host.json"));
    applyProcessOptions(Options{});
    EXPECT_FALSE(hasConfigDir());
}

TEST(Entry, UsageAndUnknownOptions) {
    TempHome home;
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0},
        {{"-h"}, 0},
        {{"--bogus"}, 1},
        {{"--chat-ui"}, 1},
        {{"--chat-ui", "a", "b"}, 1},
        {{"--fps", "1", "--chat-ui", "a"}, 1},
        {{"--Version"}, 1},
    };
    for (const Case& c : cases) {
        const auto r = runProgram(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.out, usageMessage()) << c.args[0];
    }
    // "--chat-ui" with exactly one parameter is the chat window process, not an option.
    const auto chat = runProgram({"--chat-ui", home.path("no-such-pipe")});
    EXPECT_FALSE(chat.timedOut);
    EXPECT_EQ(chat.out.find("Usage:"), std::string::npos);
}

TEST(Entry, RefusedNumbers) {
    TempHome home;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--fps", "abc"}, {"--bench", "3000000000"}, {"--bitrate"}}) {
        const auto r = runProgram(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_NE(r.out.find("無效的數字："), std::string::npos) << r.out;
    }
}

TEST(Entry, EveryAcceptedBitrateEncodes) {
    TempHome home;
    testsupport::Xvfb xvfb;
    ASSERT_TRUE(xvfb.start("320x240x24"));
    for (const std::string kbps : {"0", "-1", "-2147483648", "288001", "1431656", "2147483647"}) {
        const std::string out =
            xvfb.output({apptest::binaryPath(), "--bench", "1", "--test-pattern", "--bitrate", kbps});
        EXPECT_NE(out.find("avg per frame: "), std::string::npos) << kbps << ": " << out;
        // The encoder it chose: the software one, as these machines have no hardware encoder.
        EXPECT_NE(out.find("[encoder] hardware encoder not used: no hardware H.264 encoder on this PC\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(", encoder OpenH264 (軟體)\n"), std::string::npos) << out;
        EXPECT_NE(out.find("[encoder] bitrate " + kbps + " kbps is outside 100..288000 kbps"),
                  std::string::npos)
            << out;
    }
}

TEST(Entry, TerminalSwitches) {
    TempHome home;
    const std::string dir = home.path("cfg");
    const std::string file = dir + "/host.json";
    writeFile(file, "{\"id\": \"42\", \"server\": \"wss://kept.test\"}");
    struct Case {
        std::vector<std::string> args;
        std::string text;
        bool terminal, admin;
    };
    const std::vector<Case> cases = {
        {{"--enable-terminal", "--disable-terminal-admin"}, "允許；系統管理員模式：關閉", true, false},
        {{"--enable-terminal-admin"}, "允許；系統管理員模式：允許", true, true},
        {{"--disable-terminal"}, "關閉；系統管理員模式：關閉", false, true},
        {{"--enable-terminal"}, "允許；系統管理員模式：允許", true, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--config-dir", dir});
        const auto r = runProgram(args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "遠端終端機：" + c.text + "（" + file + "，立即生效）。\n");
        const std::string text = readFile(file);
        EXPECT_NE(text.find(std::string("\"allowTerminal\": ") + (c.terminal ? "true" : "false")),
                  std::string::npos);
        EXPECT_NE(text.find(std::string("\"allowTerminalAdmin\": ") + (c.admin ? "true" : "false")),
                  std::string::npos);
        EXPECT_NE(text.find("\"id\": \"42\""), std::string::npos) << "the rest of the settings is kept";
        EXPECT_NE(text.find("wss://kept.test"), std::string::npos);
    }
}

TEST(Entry, TerminalSwitchesKeepAFileTheyCannotRead) {
    TempHome home;
    const std::string dir = home.path("cfg");
    const std::string file = dir + "/host.json";
    const std::string damaged = "{\"id\": \"42\", \"token\": \"abc\", ";
    writeFile(file, damaged);
    const auto r = runProgram({"--disable-terminal", "--config-dir", dir});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "無法讀取設定：" + file + "\n");
    EXPECT_EQ(readFile(file), damaged);
    EXPECT_FALSE(apptest::exists(file + ".bad"));
}

TEST(Entry, TerminalSwitchesWithTheServiceInstalled) {
    TempHome home;
    std::filesystem::create_directories(home.path("root/etc/sv/VemkaHost"));
    const auto r = runProgram({"--disable-terminal-admin"});
    if (geteuid() == 0) {
        // Elevated: the machine-wide settings are the ones the service's agent reads.
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(home.machineSettings()), std::string::npos) << r.out;
        EXPECT_NE(readFile(home.machineSettings()).find("\"allowTerminalAdmin\": false"), std::string::npos);
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "這台電腦安裝了 Palvane 服務，請以系統管理員身分執行這個指令。\n");
    }
    EXPECT_FALSE(apptest::exists(home.userSettings()));
}

TEST(Entry, Forget) {
    TempHome home;
    const std::string dir = home.path("cfg");
    const std::string file = dir + "/host.json";
    const std::string said = "已刪除這台電腦的 tovrex 設定。\n";
    auto r = runProgram({"--forget", "--config-dir", dir});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, said);

    writeFile(file, "{}");
    r = runProgram({"--forget", "--config-dir", dir});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, said);
    EXPECT_FALSE(apptest::exists(file));

    // Per-user scope without "--config-dir".
    writeFile(home.userSettings(), "{}");
    r = runProgram({"--forget"});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(apptest::exists(home.userSettings()));

    // Something that cannot be deleted (even by root): a folder with content in its place.
    std::filesystem::create_directories(file + "/inside");
    r = runProgram({"--forget", "--config-dir", dir});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "無法刪除這台電腦的 tovrex 設定：" + file + "\n");
}

// Only the connect loop starts the WebRTC engine, which writes its plugin registry into the cache.
TEST(Entry, ModesWithoutWebRtcLeaveTheCacheAlone) {
    const std::vector<std::vector<std::string>> runs = {
        {"--forget"},
        {"--forget", "--config-dir", "cfg"},
        {"--enable-terminal", "--config-dir", "cfg"},
    };
    for (const auto& args : runs) {
        TempHome home;
        home.set("GST_REGISTRY", std::nullopt);
        home.set("GST_REGISTRY_1_0", std::nullopt);
        std::vector<std::string> argv = args;
        for (auto& arg : argv)
            if (arg == "cfg") arg = home.path("cfg");
        EXPECT_EQ(runProgram(argv).status, 0) << args[0];
        EXPECT_FALSE(apptest::exists(home.base + "/home/.cache/gstreamer-1.0")) << args[0];
    }
}

TEST(Entry, LogFileTakesTheOutput) {
    TempHome home;
    const std::string log = home.path("out.log");
    writeFile(log, "before\n");
    const auto r = runProgram({"--log-file", log, "--forget", "--config-dir", home.path("cfg")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(log), "before\n已刪除這台電腦的 tovrex 設定。\n");
}

TEST(Entry, ServiceInstalledText) {
    TempHome home;
    std::filesystem::create_directories(home.path("root/etc/sv/VemkaHost"));
    const auto r = runProgram({"--fps", "15"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "這台電腦已安裝 Palvane 服務，開機就會自動上線，不需要再執行 tovrex.exe。\n"
                     "  重新設定：以系統管理員執行 tovrex.exe --install-service --setup\n"
                     "  移除服務：以系統管理員執行 tovrex.exe --uninstall-service\n"
                     "  臨時分享（不經帳號）：tovrex.exe --adhoc --server 你的伺服器\n"
                     "\n按 Enter 結束...");
    // The same with a systemd unit as the registration.
    std::filesystem::remove_all(home.path("root/etc/sv"));
    writeFile(home.path("root/etc/systemd/system/VemkaHost.service"), "[Unit]\n");
    EXPECT_EQ(runProgram({"--fps", "15"}).status, 0);
}

TEST(Entry, FirstRunWithoutAServer) {
    TempHome home;
    const std::string dir = home.path("cfg");
    const auto r = runProgram({"--config-dir", dir}, "  \r\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.out,
        "tovrex 初次設定\n  伺服器網址（例如 remote.example.com）：需要伺服器網址。\n\n按 Enter 結束...");
    EXPECT_FALSE(apptest::exists(dir + "/host.json"));
}

TEST(Entry, CheckUpdateExitsWithTwoWhenNothingWasInstalled) {
    TempHome home;
    const auto r = runProgram({"--check-update", "--gui"});
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(r.timedOut);
}

// The console run's settings part, in a child whose standard input is a pipe.
namespace {

struct RunOutcome {
    apptest::ChildResult child;
    std::string file;
};

RunOutcome consoleRun(TempHome& home, const std::vector<std::string>& args, const std::string& input,
                      bool enrollSucceeds, const std::string& saved = {}) {
    const std::string dir = home.path("cfg");
    if (!saved.empty()) writeFile(dir + "/host.json", saved);
    RunOutcome outcome;
    outcome.child = runChild(
        [&]() {
            std::vector<std::string> all = {"tovrex", "--config-dir", dir};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& a : all)
                argv.push_back(a.data());
            Options options;
            std::string text;
            parseCommandLine(static_cast<int>(argv.size()), argv.data(), options, text);
            applyProcessOptions(options);
            Settings s;
            const int code = prepareConsoleRun(options, s, [&](Options&, Settings& settings) {
                std::printf("<enroll>");
                if (!enrollSucceeds) return false;
                settings.id = "987654321";
                settings.token = "fresh-token";
                settings.name = "desk";
                return true;
            });
            std::printf("\n=%d|%s|%s|%s|%s\n", code, options.server.c_str(), options.id.c_str(),
                        options.token.c_str(), options.name.c_str());
            return 0;
        },
        input);
    outcome.file = readFile(dir + "/host.json");
    return outcome;
}

const std::string serverPrompt = "tovrex 初次設定\n  伺服器網址（例如 remote.example.com）：";
const std::string enrolPrompt = "要把這台電腦加入你的帳號嗎？(Y/n)：";

} // namespace

TEST(ConsoleRun, FirstRunDeclinesEnrolment) {
    TempHome home;
    const auto r = consoleRun(home, {}, "https://srv.test/\r\nn\n", true);
    EXPECT_EQ(r.child.out, serverPrompt + enrolPrompt + "\n=-1|wss://srv.test|||\n");
    EXPECT_NE(r.file.find("\"server\": \"wss://srv.test\""), std::string::npos);
    EXPECT_NE(r.file.find("\"token\": \"\""), std::string::npos);
}

TEST(ConsoleRun, EnrolmentAnswers) {
    for (const std::string answer : {"", "y", "Yes", "\r"}) {
        TempHome home;
        const auto r = consoleRun(home, {}, "srv.test\n" + answer + "\n", true);
        EXPECT_EQ(r.child.out,
                  serverPrompt + enrolPrompt + "<enroll>\n=-1|wss://srv.test|987654321|fresh-token|desk\n")
            << answer;
        EXPECT_NE(r.file.find("\"id\": \"987654321\""), std::string::npos);
        EXPECT_EQ(r.file.find("fresh-token"), std::string::npos) << "the token is stored protected";
    }
    for (const std::string answer : {"n", "No", "x", " y"}) {
        TempHome home;
        const auto r = consoleRun(home, {}, "srv.test\n" + answer + "\n", true);
        EXPECT_EQ(r.child.out, serverPrompt + enrolPrompt + "\n=-1|wss://srv.test|||\n") << answer;
    }
}

TEST(ConsoleRun, FailedEnrolmentRunsWithATemporaryId) {
    TempHome home;
    const auto r = consoleRun(home, {}, "srv.test\nY\n", false);
    EXPECT_EQ(r.child.out,
              serverPrompt + enrolPrompt +
                  "<enroll>未加入帳號，這次先用臨時 ID + 密碼。之後可執行 tovrex --setup 再加入。\n"
                  "\n=-1|wss://srv.test|||\n");
}

TEST(ConsoleRun, EnrolledComputerAsksNothing) {
    TempHome home;
    // Enrol once, then run again with the same server.
    consoleRun(home, {}, "srv.test\n\n", true);
    const auto r = consoleRun(home, {"--server", "https://srv.test"}, "", true);
    EXPECT_EQ(r.child.out, "\n=-1|wss://srv.test|987654321|fresh-token|desk\n");
}

TEST(ConsoleRun, SetupWithAnEmptyAnswerKeepsTheServerAndDropsTheEnrolment) {
    TempHome home;
    consoleRun(home, {}, "srv.test\n\n", true);
    const auto r = consoleRun(home, {"--setup"}, "\nn\n", true);
    EXPECT_EQ(r.child.out, "tovrex 初次設定\n  伺服器網址（例如 remote.example.com） [wss://srv.test]：" +
                               enrolPrompt + "\n=-1|wss://srv.test|||\n");
    EXPECT_NE(r.file.find("\"id\": \"\""), std::string::npos);
    EXPECT_NE(r.file.find("\"token\": \"\""), std::string::npos);
}

TEST(ConsoleRun, AnotherServerDropsTheEnrolment) {
    TempHome home;
    consoleRun(home, {}, "srv.test\n\n", true);
    const auto r = consoleRun(home, {"--server", "other.test"}, "n\n", true);
    EXPECT_EQ(r.child.out, enrolPrompt + "\n=-1|wss://other.test|||\n");
    // Not saved yet: the old enrolment is still on disk.
    EXPECT_NE(r.file.find("\"id\": \"987654321\""), std::string::npos);
}

TEST(ConsoleRun, EmptyServerAnswerEnds) {
    TempHome home;
    const auto r = consoleRun(home, {}, "\n", true);
    EXPECT_EQ(r.child.out, serverPrompt + "需要伺服器網址。\n\n按 Enter 結束...\n=1||||\n");
}

const std::string movedAside = "原本的設定檔無法讀取，已移到：";

TEST(ConsoleRun, FirstRunKeepsAFileItCannotRead) {
    TempHome home;
    const std::string file = home.path("cfg/host.json");
    const std::string damaged = "{\"id\": \"42\", \"token\": \"AAAA\", \"server\": wss://typo}";
    const auto r = consoleRun(home, {}, "srv.test\nn\n", true, damaged);
    EXPECT_EQ(r.child.out,
              serverPrompt + movedAside + file + ".bad\n" + enrolPrompt + "\n=-1|wss://srv.test|||\n");
    EXPECT_EQ(readFile(file + ".bad"), damaged);
    EXPECT_NE(r.file.find("\"server\": \"wss://srv.test\""), std::string::npos);
}

TEST(ConsoleRun, EnrolmentKeepsAFileItCannotRead) {
    TempHome home;
    const std::string file = home.path("cfg/host.json");
    const std::string damaged = "{\"id\": \"42\", \"token\": 7}";
    writeFile(file + ".bad", "an older one");
    // The server comes from the command line, so the first save is the enrolment's.
    const auto r = consoleRun(home, {"--server", "srv.test"}, "y\n", true, damaged);
    EXPECT_EQ(r.child.out, enrolPrompt + "<enroll>" + movedAside + file +
                               ".bad\n\n=-1|wss://srv.test|987654321|fresh-token|desk\n");
    EXPECT_EQ(readFile(file + ".bad"), damaged);
    EXPECT_NE(r.file.find("\"id\": \"987654321\""), std::string::npos);
}

// The installation runs as root: it moves an unreadable machine-wide file aside before it writes.
TEST(Elevated, TheInstallationKeepsAFileItCannotRead) {
    if (geteuid() != 0) GTEST_SKIP() << "the installation needs root";
    const std::string damaged = "{\"id\": \"42\",";
    {
        // Nothing to carry over: the installation's first-run setup writes the machine-wide file.
        TempHome home;
        const std::string file = home.machineSettings();
        writeFile(file, damaged);
        const auto r = runProgram({"--install-service"}, "srv.test\nn\n\n");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out.rfind(serverPrompt + movedAside + file + ".bad\n" + enrolPrompt, 0), 0u) << r.out;
        EXPECT_EQ(readFile(file + ".bad"), damaged);
        EXPECT_NE(readFile(file).find("\"server\": \"wss://srv.test\""), std::string::npos);
    }
    {
        // The user's enrolment is carried over into the machine-wide settings.
        TempHome home;
        setConfigDir("");
        Settings user;
        user.server = "wss://srv.test";
        user.id = "987654321";
        user.token = "user-token";
        user.name = "desk";
        ASSERT_TRUE(saveSettings(user, SettingsScope::User));
        const std::string file = home.machineSettings();
        writeFile(file, damaged);
        const auto r = runProgram({"--install-service"}, "\n");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out.rfind(movedAside + file + ".bad\n沿用這台電腦原本的設定：desk（ID 987654321）\n", 0),
                  0u)
            << r.out;
        EXPECT_EQ(readFile(file + ".bad"), damaged);
        Settings machine;
        ASSERT_TRUE(loadSettings(machine, SettingsScope::Machine));
        EXPECT_EQ(machine.id, "987654321");
        EXPECT_EQ(machine.token, "user-token");
    }
}

TEST(Unelevated, RefusalsThatNeedAnAdministrator) {
    TempHome home;
    std::filesystem::create_directories(home.path("root/etc/sv/VemkaHost"));
    const std::string wait = "\n按 Enter 結束...";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"--enable-terminal"}, "這台電腦安裝了 Palvane 服務，請以系統管理員身分執行這個指令。\n"},
        {{"--uninstall-service"}, "請在 tovrex.exe 按右鍵 →「以系統管理員身分執行」。\n" + wait},
        {{"--install-service"},
         "安裝服務需要系統管理員權限：請在 tovrex.exe 按右鍵 →「以系統管理員身分執行」，\n"
         "或在系統管理員 PowerShell 執行 tovrex.exe --install-service\n" +
             wait},
    };
    for (const Case& c : cases) {
        const auto r = apptest::runProgramUnprivileged(home, c.args);
        if (r.status == 126) GTEST_SKIP() << "the program cannot be run by an unprivileged account here";
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
    }
    // With "--config-dir" the switch writes that folder's settings, service or not.
    const std::string dir = home.path("home/cfg");
    const auto r = apptest::runProgramUnprivileged(home, {"--enable-terminal", "--config-dir", dir});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(readFile(dir + "/host.json").find("\"allowTerminal\": true"), std::string::npos);
}

TEST(Entry, WindowLogIsInThePrivateTemporaryFolder) {
    TempHome home;
    home.set("DISPLAY", std::nullopt);
    home.set("WAYLAND_DISPLAY", std::nullopt);
    const auto r = runProgram({"--install-gui"});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, "") << "the window modes write to their own log";
    EXPECT_TRUE(apptest::exists(home.path("run/vemka/tovrex-gui.log")));
    EXPECT_EQ(apptest::modeOf(home.path("run/vemka")), 0700u);
    EXPECT_EQ(apptest::modeOf(home.path("run/vemka/tovrex-gui.log")), 0600u);
}

TEST(Entry, AgentWithoutSettingsSaysSoInItsLog) {
    TempHome home;
    home.set("XDG_SESSION_ID", "c2"); // logind ids are text
    const std::string program = apptest::binaryPath();
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setsid();
        ::execl(program.c_str(), program.c_str(), "--agent", static_cast<char*>(nullptr));
        ::_exit(126);
    }
    ASSERT_GT(pid, 0);
    // The agent then waits a minute before it ends; the test stops it once the line is there.
    const std::string log = home.path("root/var/lib/vemka/host/agent.log");
    std::string text;
    for (int i = 0; i < 200 && text.find("not configured") == std::string::npos; ++i) {
        ::usleep(50000);
        text = readFile(log);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(text, "---- agent started (session c2)\n"
                    "agent: not configured - run tovrex.exe --install-service as administrator\n");
}

TEST(Entry, FirstRunOnATerminal) {
    TempHome home;
    const std::string dir = home.path("cfg");
    const std::string program = apptest::binaryPath();
    apptest::Pty pty = apptest::startPty([&]() {
        ::execl(program.c_str(), program.c_str(), "--config-dir", dir.c_str(), static_cast<char*>(nullptr));
        return 126;
    });
    ASSERT_GT(pty.pid, 0);
    ASSERT_TRUE(pty.waitFor("伺服器網址（例如 remote.example.com）："));
    pty.send("\n");
    ASSERT_TRUE(pty.waitFor("需要伺服器網址。\r\n\r\n按 Enter 結束..."));
    pty.send("\n");
    EXPECT_EQ(pty.finish(), 1);
    EXPECT_FALSE(apptest::exists(dir + "/host.json"));
}
