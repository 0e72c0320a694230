// The terminal driven through its viewer messages, with real bash behind it and a real WebSocket to
// the test server as the viewer's channel.
#include "app/settings.h"
#include "platform/process.h"
#include "session/session.h"
#include "support/test_user.h"
#include "support/viewer_socket.h"
#include "support/ws_test_server.h"
#include "terminal_fixture.h"
#include "tools/terminal/term.h"
#include "tools/terminal/terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string viewer = "viewer-3";

using terminaltest::processGone;
using terminaltest::processState;
using terminaltest::readFile;

// Descriptor number to what it names ("pipe:[123]", "/dev/null").
std::map<int, std::string> descriptors(pid_t pid) {
    std::map<int, std::string> byNumber;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        byNumber[std::stoi(entry.path().filename())] = fs::read_symlink(entry.path());
    return byNumber;
}

class Terminal : public ::testing::Test {
protected:
    void SetUp() override {
        base = terminaltest::useOwnSettingsFolder();
        ASSERT_FALSE(base.empty());
        settingsFolder = fs::path(settingsPath(SettingsScope::User)).parent_path();
        fs::create_directories(settingsFolder);
        startViewerSession("owner");
    }
    void TearDown() override {
        closeSession();
        if (socket) socket->close();
        terminaltest::leaveOwnSettingsFolder(base);
        setTerminalMinute(60s);
    }

    // account empty: a temporary viewer.
    void startViewerSession(const std::string& account) {
        if (!socket) {
            socket = testsupport::openViewerSocket(server);
            ASSERT_TRUE(socket->isOpen());
        }
        testsupport::startTestSession(socket, viewer, account);
    }

    // The next terminal message for our viewer.
    json reply(std::chrono::milliseconds timeout = 20s) {
        auto text = server.waitForText(
            [](const std::string& raw) {
                json envelope = json::parse(raw, nullptr, false);
                return envelope.is_object() && envelope.value("type", "") == "hmsg" &&
                       envelope["data"].value("t", "").rfind("term-", 0) == 0;
            },
            timeout);
        if (!text) return json{{"t", "nothing"}};
        return json::parse(*text)["data"];
    }

    // The mode that this host may open with its own identity: administrator as root, else normal.
    bool ownMode() const { return geteuid() == 0; }

    json open(bool admin) {
        handleTerminalMessage({{"t", "term-open"}, {"admin", admin}});
        return reply();
    }

    // The command's output, joined, and its term-done.
    std::pair<std::string, json> run(int64_t seq, const std::string& command) {
        handleTerminalMessage({{"t", "term-run"}, {"seq", seq}, {"cmd", command}});
        std::string output;
        for (;;) {
            json message = reply();
            if (message["t"] == "term-out") {
                EXPECT_EQ(message["seq"], seq);
                output += message["text"].get<std::string>();
                continue;
            }
            return {output, message};
        }
    }

    // The log of the scope the host runs in now.
    std::string auditLog() { return readFile(terminalLogPath()); }

    void writeSettings(bool allow, bool allowAdmin, int32_t idleMinutes = 15) {
        Settings settings;
        settings.allowTerminal = allow;
        settings.allowTerminalAdmin = allowAdmin;
        settings.terminalIdleMinutes = idleMinutes;
        ASSERT_TRUE(saveSettings(settings, SettingsScope::User));
    }

    std::string base, settingsFolder;
    testsupport::WsTestServer server;
    std::shared_ptr<rtc::WebSocket> socket;
};

TEST_F(Terminal, RunsCommandsInOneShellThatKeepsItsState) {
    const json opened = open(ownMode());
    ASSERT_EQ(opened["t"], "term-opened") << opened.dump();
    EXPECT_EQ(opened["shell"], "bash");
    EXPECT_EQ(opened["admin"], geteuid() == 0);
    EXPECT_EQ(opened["user"], userAccount(geteuid())->name);
    EXPECT_EQ(opened["cwd"], std::string(getenv("HOME")));
    EXPECT_EQ(opened["idle"], 15);

    auto [hello, done] = run(1, "echo hello; (exit 3)");
    EXPECT_EQ(hello, "hello\n");
    EXPECT_EQ(done["t"], "term-done");
    EXPECT_EQ(done["seq"], 1);
    EXPECT_EQ(done["exit"], 3);

    EXPECT_EQ(run(2, "x=41; f() { echo $((x + 1)); }; cd /tmp").second["cwd"], "/tmp");
    auto [state, stateDone] = run(3, "f; pwd");
    EXPECT_EQ(state, "42\n/tmp\n");
    EXPECT_EQ(stateDone["exit"], 0);

    auto [partial, partialDone] = run(4, "printf 'no line break'");
    EXPECT_EQ(partial, "no line break");
    EXPECT_EQ(partialDone["seq"], 4);

    auto [error, errorDone] = run(5, "ls /no-such-folder-here");
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    EXPECT_EQ(errorDone["exit"], 2);

    // Reopening the same mode reuses the shell.
    const json again = open(ownMode());
    EXPECT_EQ(again, (json{{"t", "term-opened"},
                           {"user", ""},
                           {"cwd", "/tmp"},
                           {"idle", 15},
                           {"shell", "bash"},
                           {"again", true}}));

    handleTerminalMessage({{"t", "term-close"}});
    EXPECT_EQ(reply(), (json{{"t", "term-closed"}, {"reason", "closed"}}));
}

TEST_F(Terminal, ShellHoldsOnlyItsPipesAndNoNonce) {
    ASSERT_EQ(open(ownMode())["t"], "term-opened");
    auto [pids, done] = run(1, "echo $$; sleep 1000 & echo $!");
    std::istringstream lines(pids);
    pid_t shell = 0, job = 0;
    lines >> shell >> job;
    ASSERT_GT(shell, 0);
    ASSERT_GT(job, 0);

    // Waiting for its next command: standard input and error /dev/null, standard output the output
    // pipe and its own copy of it, the command pipe; nothing else of ours.
    const auto own = descriptors(shell);
    ASSERT_EQ(own.size(), 5u);
    EXPECT_EQ(own.at(0), "/dev/null");
    EXPECT_EQ(own.at(1).rfind("pipe:", 0), 0u);
    EXPECT_EQ(own.at(2), "/dev/null");
    EXPECT_EQ(own.at(3).rfind("pipe:", 0), 0u);
    EXPECT_NE(own.at(3), own.at(1));
    EXPECT_EQ(own.at(9), own.at(1));
    // What a command starts never holds the command pipe; its error output is joined to the output.
    // (bash itself keeps a copy of /dev/null for the input of a background job.) Until the job has
    // become sleep and sleeps it is a copy of bash with bash's descriptors, or still loading its
    // libraries.
    const std::string jobProgram = "/proc/" + std::to_string(job) + "/exe";
    const auto sleeping = [&] {
        std::error_code ec;
        return fs::read_symlink(jobProgram, ec).filename() == "sleep" && processState(job) == 'S';
    };
    for (int i = 0; i < 500 && !sleeping(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(sleeping());
    for (const auto& [number, target] : descriptors(job)) {
        if (number == 1 || number == 2)
            EXPECT_EQ(target, own.at(1));
        else
            EXPECT_EQ(target, "/dev/null") << number;
    }

    const std::regex nonceLike("[0-9a-f]{16}");
    for (const char* file : {"cmdline", "environ"}) {
        const std::string text = readFile("/proc/" + std::to_string(shell) + "/" + file);
        EXPECT_FALSE(std::regex_search(text, nonceLike)) << file;
    }
    auto [environment, envDone] = run(2, "env");
    EXPECT_EQ(environment.find("TOVREX_TERMINAL_NONCE"), std::string::npos);
    EXPECT_EQ(readFile("/proc/" + std::to_string(shell) + "/environ").find("TOVREX_TERMINAL_NONCE"),
              std::string::npos);
    // A command cannot read the commands queued behind it.
    auto [stolen, readDone] = run(3, "read -t 0.1 line <&3; echo \"read=$?\"");
    EXPECT_NE(stolen.find("Bad file descriptor"), std::string::npos) << stolen;

    // Closing kills the whole group, the background job included.
    handleTerminalMessage({{"t", "term-close"}});
    EXPECT_EQ(reply()["reason"], "closed");
    for (int i = 0; i < 500 && !(processGone(shell) && processGone(job)); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(processGone(shell));
    EXPECT_TRUE(processGone(job));
}

TEST_F(Terminal, ExitEndsTheShellAndTheTerminal) {
    ASSERT_EQ(open(ownMode())["t"], "term-opened");
    auto [output, done] = run(7, "echo bye; exit 4");
    EXPECT_EQ(output, "bye\n");
    EXPECT_EQ(done, (json{{"t", "term-done"}, {"seq", 7}, {"exit", -1}, {"cwd", getenv("HOME")}, {"ms", 0}}));
    EXPECT_EQ(reply(), (json{{"t", "term-closed"}, {"reason", "exited"}}));
    handleTerminalMessage({{"t", "term-run"}, {"seq", 8}, {"cmd", "true"}});
    EXPECT_EQ(reply(), (json{{"t", "term-error"}, {"message", "終端機尚未開啟"}, {"seq", 8}}));
}

// A background job still holds the output pipe after bash has ended: the end is seen all the same,
// and the job goes with the shell's group.
TEST_F(Terminal, ExitWithABackgroundJobLeftStillEndsTheTerminal) {
    ASSERT_EQ(open(ownMode())["t"], "term-opened");
    auto [output, done] = run(1, "sleep 1000 & echo $!; exit 4");
    const pid_t job = std::stoi(output);
    EXPECT_EQ(done, (json{{"t", "term-done"}, {"seq", 1}, {"exit", -1}, {"cwd", getenv("HOME")}, {"ms", 0}}));
    EXPECT_EQ(reply(), (json{{"t", "term-closed"}, {"reason", "exited"}}));
    for (int i = 0; i < 500 && !processGone(job); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(processGone(job));
}

TEST_F(Terminal, KillWhileNothingRunsOnlyCloses) {
    ASSERT_EQ(open(ownMode())["t"], "term-opened");
    handleTerminalMessage({{"t", "term-kill"}});
    EXPECT_EQ(reply(), (json{{"t", "term-closed"}, {"reason", "killed"}}));
    handleTerminalMessage({{"t", "term-kill"}});
    handleTerminalMessage({{"t", "term-close"}});
    // Neither answers without a terminal: the next reply is this refusal's.
    handleTerminalMessage({{"t", "term-run"}, {"seq", 1}, {"cmd", "true"}});
    EXPECT_EQ(reply(), (json{{"t", "term-error"}, {"message", "終端機尚未開啟"}, {"seq", 1}}));
}

TEST_F(Terminal, KillReportsTheRunningCommand) {
    ASSERT_EQ(open(ownMode())["t"], "term-opened");
    const std::string fifo = base + "/wait";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    handleTerminalMessage({{"t", "term-run"}, {"seq", 1}, {"cmd", "cat " + fifo}});
    handleTerminalMessage({{"t", "term-run"}, {"seq", 2}, {"cmd", "true"}});
    EXPECT_EQ(reply(), (json{{"t", "term-error"}, {"message", "上一個指令還在執行"}, {"seq", 2}}));
    handleTerminalMessage({{"t", "term-kill"}});
    EXPECT_EQ(reply(), (json{{"t", "term-done"},
                             {"seq", 1},
                             {"exit", -1},
                             {"cwd", getenv("HOME")},
                             {"ms", 0},
                             {"killed", true}}));
    EXPECT_EQ(reply(), (json{{"t", "term-closed"}, {"reason", "killed"}}));
}

TEST_F(Terminal, RefusesBadRequestsWithTheirTexts) {
    const auto error = [](const std::string& message, int64_t seq = -1) {
        json reply{{"t", "term-error"}, {"message", message}};
        if (seq >= 0) reply["seq"] = seq;
        return reply;
    };
    const std::string noSeq = "缺少指令序號", badCommand = "指令是空的或太長";
    const std::vector<std::pair<json, json>> cases = {
        {{{"t", "term-run"}, {"cmd", "true"}}, error(noSeq)},
        {{{"t", "term-run"}, {"seq", 1.5}, {"cmd", "true"}}, error(noSeq)},
        {{{"t", "term-run"}, {"seq", -3}, {"cmd", "true"}}, error(noSeq)},
        {{{"t", "term-run"}, {"seq", 2}, {"cmd", ""}}, error(badCommand, 2)},
        {{{"t", "term-run"}, {"seq", 3}, {"cmd", 5}}, error(badCommand, 3)},
        {{{"t", "term-run"}, {"seq", 4}, {"cmd", std::string(65537, 'x')}}, error(badCommand, 4)},
        {{{"t", "term-run"}, {"seq", 5}, {"cmd", std::string(65536, 'x')}}, error("終端機尚未開啟", 5)},
        {{{"t", "term-open"}, {"admin", !ownMode()}},
         error(geteuid() == 0
                   ? "tovrex "
                     "目前以系統管理員權限執行，無法開一般權限的終端機；請改選「系統管理員」模式，或以一般方"
                     "式執行 tovrex"
                   : "以系統管理員開啟終端機，需要把 tovrex 安裝成服務（或以系統管理員身分執行 tovrex）")},
    };
    for (const auto& [request, expected] : cases) {
        handleTerminalMessage(request);
        EXPECT_EQ(reply(), expected) << request.dump().substr(0, 100);
    }
    EXPECT_NE(auditLog().find("\topen-failed\t"), std::string::npos);
}

TEST_F(Terminal, SettingsAndTemporaryViewersAreRefused) {
    writeSettings(false, true);
    EXPECT_EQ(open(ownMode()), (json{{"t", "term-error"},
                                     {"message", "這台電腦已關閉遠端終端機（在這台電腦以系統管理員執行 "
                                                 "tovrex.exe --enable-terminal 可再開啟）"}}));
    writeSettings(true, false);
    EXPECT_EQ(open(true),
              (json{{"t", "term-error"},
                    {"message", "這台電腦不允許以系統管理員開啟終端機（在這台電腦以系統管理員執行 tovrex.exe "
                                "--enable-terminal-admin 可開啟）"}}));
    const std::string log = auditLog();
    EXPECT_NE(log.find("\taccount=owner\trefused\tterminal disabled on this PC\r\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("\taccount=owner\trefused\tadministrator terminal disabled on this PC\r\n"),
              std::string::npos);

    closeSession();
    startViewerSession("");
    EXPECT_EQ(open(ownMode()),
              (json{{"t", "term-error"},
                    {"message", "遠端終端機只限帳號擁有者使用（臨時 ID + 密碼的連線不能使用）"}}));
}

TEST_F(Terminal, AuditLinesEscapeTheAccountAndKeepTheCommandOnOneLine) {
    closeSession();
    startViewerSession("own\ter\nx\\");
    ASSERT_EQ(open(ownMode())["t"], "term-opened");
    run(1, "echo a\r\necho\tb");
    handleTerminalMessage({{"t", "term-close"}});
    reply();
    const std::string log = auditLog();
    const std::string account = "\taccount=own\\ter\\nx\\\\\t";
    EXPECT_NE(log.find(account + "run\tseq=1\techo a\\necho\tb\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(account + "open\twindows-user="), std::string::npos) << log;
    EXPECT_NE(log.find(account + "done\tseq=1 exit=0 ms="), std::string::npos) << log;
    EXPECT_NE(log.find(account + "close\tclosed\r\n"), std::string::npos) << log;
    struct stat st {};
    ASSERT_EQ(lstat((settingsFolder + "/terminal.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Terminal, AuditLogIsNotWrittenThroughALink) {
    const std::string target = base + "/elsewhere";
    std::ofstream(target) << "";
    fs::create_symlink(target, settingsFolder + "/terminal.log");
    writeSettings(false, false);
    open(ownMode());
    EXPECT_EQ(readFile(target), "");
}

// A host running as a plain account: the cases above again, this program run as the test account, where
// the normal mode opens as that account and the administrator mode is refused.
TEST(TerminalAsAPlainUser, OpensOnlyTheNormalMode) {
    if (geteuid() != 0) GTEST_SKIP() << "this run is that of a plain account already";
    ASSERT_TRUE(testuser::ensure());
    const std::vector<std::string> cases = {
        "RunsCommandsInOneShellThatKeepsItsState", "RefusesBadRequestsWithTheirTexts",
        "ShellHoldsOnlyItsPipesAndNoNonce", "ExitEndsTheShellAndTheTerminal"};
    const testuser::CasesRun run = testuser::runCasesAsAccount("Terminal", cases);
    EXPECT_EQ(run.code, 0) << run.output;
    for (const auto& name : cases)
        EXPECT_NE(run.output.find("[       OK ] Terminal." + name), std::string::npos) << name << "\n"
                                                                                       << run.output;
}

// The host as the service's agent acts for the console user.
TEST_F(Terminal, AgentOpensTheConsoleUsersShell) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act for the console user";
    ASSERT_TRUE(testuser::ensure());
    setenv("TOVREX_SERVICE_CONTEXT", "1", 1);
    fs::create_directories(base + "/run/tovrex");
    const std::string sessionFile = base + "/run/tovrex/console-session";

    EXPECT_EQ(open(false),
              (json{{"t", "term-error"}, {"message", "沒有人登入這台電腦的 Windows，無法開啟終端機"}}));
    // A login screen is nobody: no shell as the display manager's account.
    std::ofstream(sessionFile) << "ID=g1\nUSER=" << testuser::name << "\nDISPLAY=:99\nCLASS=greeter\n";
    EXPECT_EQ(open(false),
              (json{{"t", "term-error"}, {"message", "沒有人登入這台電腦的 Windows，無法開啟終端機"}}));

    std::ofstream(sessionFile) << "ID=c1\nUSER=" << testuser::name << "\nDISPLAY=:99\nXAUTHORITY=" << base
                               << "/xauth\n";
    EXPECT_EQ(
        open(true),
        (json{{"t", "term-error"},
              {"message", "登入這台電腦的 Windows 帳號不是系統管理員，無法以系統管理員權限開啟終端機"}}));

    const auto tester = userAccount(testuser::name);
    ASSERT_TRUE(tester);
    const json opened = open(false);
    ASSERT_EQ(opened["t"], "term-opened") << opened.dump();
    EXPECT_EQ(opened["user"], testuser::name);
    EXPECT_EQ(opened["admin"], false);
    EXPECT_EQ(opened["cwd"], tester->home);
    auto [environment, done] = run(1, "id -u; echo \"$HOME $USER $TERM $PAGER\"");
    EXPECT_EQ(environment,
              std::to_string(tester->uid) + "\n" + tester->home + " " + testuser::name + " dumb cat\n");
    EXPECT_EQ(done["exit"], 0);
    // The user's desktop session: its display, and its runtime folder and bus where they exist.
    const std::string runtime = "/run/user/" + std::to_string(tester->uid);
    struct stat st {};
    const bool hasRuntime =
        stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == tester->uid;
    const bool hasBus = hasRuntime && stat((runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    EXPECT_EQ(run(2, "echo \"$DISPLAY|$XAUTHORITY|${XDG_RUNTIME_DIR-none}|${DBUS_SESSION_BUS_ADDRESS-none}\"")
                  .first,
              ":99|" + base + "/xauth|" + (hasRuntime ? runtime : "none") + "|" +
                  (hasBus ? "unix:path=" + runtime + "/bus" : "none") + "\n");
}

// An administrator at the console gets both modes: the normal one as that account, the administrator
// one as root with root's own environment.
TEST_F(Terminal, AgentOpensBothModesForAnAdministratorAtTheConsole) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act for the console user";
    ASSERT_TRUE(testuser::ensureAdministrator());
    setenv("TOVREX_SERVICE_CONTEXT", "1", 1);
    fs::create_directories(base + "/run/tovrex");
    std::ofstream(base + "/run/tovrex/console-session")
        << "ID=c1\nUSER=" << testuser::administratorName << "\nDISPLAY=:99\nXAUTHORITY=\n";
    const auto administrator = userAccount(testuser::administratorName);
    const auto root = userAccount(uid_t{0});
    ASSERT_TRUE(administrator && root);

    const json normal = open(false);
    ASSERT_EQ(normal["t"], "term-opened") << normal.dump();
    EXPECT_EQ(normal["user"], testuser::administratorName);
    EXPECT_EQ(normal["admin"], false);
    EXPECT_EQ(normal["cwd"], administrator->home);
    EXPECT_EQ(run(1, "id -u").first, std::to_string(administrator->uid) + "\n");

    // The other mode closes this shell without a word and starts root's.
    const json elevated = open(true);
    ASSERT_EQ(elevated["t"], "term-opened") << elevated.dump();
    EXPECT_EQ(elevated["user"], "root");
    EXPECT_EQ(elevated["admin"], true);
    EXPECT_EQ(elevated["cwd"], root->home);
    auto [environment, done] =
        run(2, "id -u; echo \"$HOME $USER $LOGNAME $TERM\"; "
               "echo \"${DISPLAY-none} ${XDG_RUNTIME_DIR-none} ${DBUS_SESSION_BUS_ADDRESS-none}\"");
    EXPECT_EQ(environment, "0\n" + root->home + " root root dumb\nnone none none\n");
    EXPECT_EQ(done["exit"], 0);

    const std::string log = auditLog();
    EXPECT_NE(log.find("\topen\twindows-user=" + std::string(testuser::administratorName) + " standard\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\tclose\tswitch\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\topen\twindows-user=root elevated\r\n"), std::string::npos) << log;
}

TEST_F(Terminal, AgentOpensTheAdministratorModeForRootAtTheConsole) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act for the console user";
    setenv("TOVREX_SERVICE_CONTEXT", "1", 1);
    fs::create_directories(base + "/run/tovrex");
    std::ofstream(base + "/run/tovrex/console-session") << "ID=c1\nUSER=root\nDISPLAY=:99\nXAUTHORITY=\n";
    const json opened = open(true);
    ASSERT_EQ(opened["t"], "term-opened") << opened.dump();
    EXPECT_EQ(opened["user"], "root");
    EXPECT_EQ(opened["admin"], true);
}

// Minutes are shortened here: the terminal closes once idle for longer than its setting, and a command
// that runs longer than that is not cut off.
TEST_F(Terminal, IdleTerminalClosesAfterItsMinutes) {
    setTerminalMinute(1s);
    writeSettings(true, true, 1);
    handleTerminalMessage({{"t", "term-open"}, {"admin", ownMode()}});
    // Sent at once, before the shell is ready: it waits in the pipe and keeps the terminal busy.
    handleTerminalMessage({{"t", "term-run"}, {"seq", 1}, {"cmd", "sleep 1.5"}});
    const json opened = reply();
    ASSERT_EQ(opened["t"], "term-opened") << opened.dump();
    EXPECT_EQ(opened["idle"], 1);
    const json done = reply();
    EXPECT_EQ(done["t"], "term-done") << done.dump();
    EXPECT_EQ(done["exit"], 0);
    EXPECT_EQ(reply(), (json{{"t", "term-closed"}, {"reason", "idle"}}));
    EXPECT_NE(auditLog().find("\tclose\tidle\r\n"), std::string::npos);
}

// A viewer that stops reading holds the shell back on its pipe instead of growing the host's memory,
// and once it reads again every byte arrives.
TEST_F(Terminal, ASlowViewerHoldsTheShellBackWithoutLosingOutput) {
    ASSERT_EQ(open(ownMode())["t"], "term-opened");
    const pid_t shell = std::stoi(run(1, "echo $$").first);
    const std::string descriptorFolder = "/proc/" + std::to_string(shell) + "/fd/";
    // Our own reader of the output pipe, to see how full it is.
    const int outputPipe = ::open((descriptorFolder + "1").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(outputPipe, 0);
    const int commandPipe = ::open((descriptorFolder + "3").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(commandPipe, 0);
    EXPECT_EQ(fcntl(outputPipe, F_GETPIPE_SZ), 262144);
    EXPECT_EQ(fcntl(commandPipe, F_GETPIPE_SZ), 262144);
    close(commandPipe);

    constexpr std::size_t total = 64'000'000;
    const std::string finished = base + "/finished";
    server.setReading(false);
    handleTerminalMessage({{"t", "term-run"},
                           {"seq", 2},
                           {"cmd", "yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c " +
                                       std::to_string(total) + "; touch " + finished}});
    const auto waiting = [&] {
        int bytes = 0;
        return ioctl(outputPipe, FIONREAD, &bytes) == 0 ? bytes : 0;
    };
    // Until the viewer is congested and the shell's pipe full, and for a while after that, the most
    // that waits for the viewer stays near the reader's limit: without the hold it would take most of
    // the output.
    constexpr std::size_t congested = 2u << 20;
    std::size_t most = 0;
    const auto sample = [&] {
        most = std::max(most, viewerBufferedAmount());
        return waiting() >= 196608 && viewerBufferedAmount() > congested;
    };
    for (int i = 0; i < 6000 && !sample(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(sample()) << "the viewer never became congested with the shell held back";
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(sample());
    }
    EXPECT_LE(most, congested + 256 * 1024);
    EXPECT_FALSE(fs::exists(finished));
    close(outputPipe);

    server.setReading(true);
    std::string all;
    json message = reply();
    for (; message["t"] == "term-out"; message = reply()) {
        EXPECT_EQ(message["seq"], 2);
        all += message["text"].get<std::string>();
    }
    EXPECT_EQ(message["t"], "term-done") << message.dump();
    EXPECT_EQ(message["seq"], 2);
    EXPECT_EQ(message["exit"], 0);
    ASSERT_EQ(all.size(), total);
    const std::string line = "0123456789abcdefghijklmnopqrstuvwxyz\n";
    for (std::size_t at = 0; at < total; at += line.size())
        if (all.compare(at, line.size(), line, 0, std::min(line.size(), total - at)) != 0) {
            ADD_FAILURE() << "output differs at byte " << at;
            break;
        }
    EXPECT_TRUE(fs::exists(finished));
}

// Not run in CI (a benchmark, by hand): the host alone, with the in-process test server as the viewer:
// the round trip of "true" and the throughput of 100 MiB of output.
//   build/tests/tools/terminal/test_terminal --gtest_also_run_disabled_tests
//       --gtest_filter=Terminal.DISABLED_Benchmark
TEST_F(Terminal, DISABLED_Benchmark) {
    using Clock = std::chrono::steady_clock;
    const auto msSince = [](Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    std::vector<double> trips;
    for (int round = 0; round < 101; ++round) {
        const auto start = Clock::now();
        if (round == 0) {
            ASSERT_EQ(open(ownMode())["t"], "term-opened");
        }
        ASSERT_EQ(run(round, "true").second["t"], "term-done");
        if (round > 0) trips.push_back(msSince(start));
    }
    std::sort(trips.begin(), trips.end());
    std::printf("[bench] run true to term-done: median %.2f ms (%.2f to %.2f)\n", trips[trips.size() / 2],
                trips.front(), trips.back());
    const auto start = Clock::now();
    handleTerminalMessage({{"t", "term-run"}, {"seq", 1000}, {"cmd", "yes | head -c 100M"}});
    // Timed up to the command's end at the viewer; the output is read afterwards.
    ASSERT_TRUE(server.waitForText(
        [](const std::string& raw) { return raw.find("\"t\":\"term-done\"") != std::string::npos; }, 120s));
    const double ms = msSince(start);
    std::size_t bytes = 0;
    for (const auto& message : server.messages()) {
        const json envelope = json::parse(message.data, nullptr, false);
        if (envelope.is_object() && envelope.value("type", "") == "hmsg" &&
            envelope["data"].value("t", "") == "term-out" && envelope["data"]["seq"] == 1000)
            bytes += envelope["data"]["text"].get_ref<const std::string&>().size();
    }
    EXPECT_EQ(bytes, 100u << 20);
    std::printf("[bench] yes | head -c 100M: %.1f MB/s\n", bytes / 1e3 / ms);
}

// Whatever one command does to the shell, the next one still runs and ends with its end line; a command
// that replaces the shell ends the terminal as an exit does.
TEST_F(Terminal, EveryCommandEndsWithItsEndLine) {
    struct Row {
        const char* command;
        int exit;
        const char* next = "echo next";
        const char* nextOutput = "next\n";
        bool endsTerminal = false;
    };
    const Row rows[] = {
        {"break", 0},
        {"continue", 0},
        {"echo a; break 5; echo b", 0},
        {"continue 5", 0},
        // errexit does nothing inside a command: the price of keeping break, continue and declare.
        {"set -e; false; echo still", 0, "echo next; false", "next\n"},
        {"set -eu; false", 1},
        {"PATH=/nowhere", 0},
        {"printf() { echo fake; }", 0, "printf 'p\\n'; echo next", "fake\nnext\n"},
        {"read() { return 0; }", 0},
        {"base64() { echo 'exit 9'; }", 0},
        {"declare -A m=([k]=v); declare n=4; f() { echo fn; }; x=1", 0, "echo ${m[k]} $n $x; f",
         "v 4 1\nfn\n"},
        {"exec >/dev/null 2>&1; echo hidden", 0},
        {"exec 9>&- 3<&-", 0},
        {"IFS=x; set -f; shopt -s nocasematch extglob", 0},
        {"exec true", -1, nullptr, nullptr, true},
        {"kill $$", -1, nullptr, nullptr, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        ASSERT_EQ(open(ownMode())["t"], "term-opened");
        const json done = run(1, row.command).second;
        EXPECT_EQ(done["t"], "term-done") << done.dump();
        EXPECT_EQ(done["exit"], row.exit) << done.dump();
        if (row.endsTerminal) {
            EXPECT_EQ(reply(), (json{{"t", "term-closed"}, {"reason", "exited"}}));
            continue;
        }
        handleTerminalMessage({{"t", "term-run"}, {"seq", 2}, {"cmd", row.next}});
        std::string output;
        json message = reply(10s);
        for (; message["t"] == "term-out"; message = reply(10s))
            output += message["text"].get<std::string>();
        EXPECT_EQ(message["t"], "term-done") << message.dump();
        EXPECT_EQ(message["seq"], 2);
        EXPECT_EQ(output, row.nextOutput);
        handleTerminalMessage({{"t", "term-close"}});
        EXPECT_EQ(reply()["t"], "term-closed");
    }
}

// A command that prints steadily: its first line reaches the viewer within a batch time or so, not
// once the command has ended. The limit is generous; the command runs five seconds.
TEST_F(Terminal, SteadyOutputArrivesWhileTheCommandRuns) {
    ASSERT_EQ(open(ownMode())["t"], "term-opened");
    const auto start = std::chrono::steady_clock::now();
    handleTerminalMessage(
        {{"t", "term-run"}, {"seq", 1}, {"cmd", "for i in {1..500}; do echo line $i; sleep 0.01; done"}});
    const json first = reply();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(first["t"], "term-out") << first.dump();
    EXPECT_EQ(first["text"].get<std::string>().rfind("line 1\n", 0), 0u);
    EXPECT_LT(waited, 1500ms);
    handleTerminalMessage({{"t", "term-kill"}});
}

TEST_F(Terminal, AReaderThatCannotStartClosesTheTerminal) {
    setTerminalReaderStartFails(true);
    handleTerminalMessage({{"t", "term-open"}, {"admin", ownMode()}});
    setTerminalReaderStartFails(false);
    EXPECT_EQ(reply(), (json{{"t", "term-closed"}, {"reason", "exited"}}));
    handleTerminalMessage({{"t", "term-run"}, {"seq", 1}, {"cmd", "true"}});
    EXPECT_EQ(reply(), (json{{"t", "term-error"}, {"message", "終端機尚未開啟"}, {"seq", 1}}));
    EXPECT_NE(auditLog().find("\tclose\texited\r\n"), std::string::npos);
}

// Work that leaves the shell's group and session: started with setsid, as a job under set -m, through a
// double fork, and a grandchild that ignores SIGTERM. The pids, one a line.
const char* escapingWork = "setsid sleep 1000 & echo $!\n"
                           "set -m; sleep 1001 & echo $!; set +m\n"
                           "( sleep 1002 & echo $! )\n"
                           "( trap '' TERM; sleep 1003 & echo $!; wait ) &\n"
                           "sleep 0.2";

std::vector<pid_t> pidsIn(const std::string& text) {
    std::vector<pid_t> pids;
    std::istringstream lines(text);
    for (pid_t pid; lines >> pid;)
        pids.push_back(pid);
    return pids;
}

bool allGone(const std::vector<pid_t>& pids) {
    return std::all_of(pids.begin(), pids.end(), processGone);
}

bool waitAllGone(const std::vector<pid_t>& pids) {
    for (int i = 0; i < 1000 && !allGone(pids); ++i)
        std::this_thread::sleep_for(10ms);
    return allGone(pids);
}

TEST_F(Terminal, NothingTheShellStartedOutlivesTheClose) {
    ASSERT_EQ(open(ownMode())["t"], "term-opened");
    const auto pids = pidsIn(run(1, escapingWork).first);
    ASSERT_EQ(pids.size(), 4u);
    EXPECT_FALSE(allGone(pids));
    handleTerminalMessage({{"t", "term-close"}});
    EXPECT_EQ(reply()["reason"], "closed");
    EXPECT_TRUE(waitAllGone(pids));
}

// The host in a process of its own (this program, running the stand-in below), ended the way the agent
// stops (_Exit), by SIGTERM and by SIGKILL: what its terminal started goes with it.
TEST(TerminalHostEnd, NothingTheShellStartedOutlivesTheHost) {
    const char* self = "/proc/self/exe";
    const std::string program = fs::read_symlink(self);
    for (const int signal : {0, SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == 0 ? "the agent's stop" : strsignal(signal));
        char pattern[] = "/tmp/tovrex-term-host-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        const std::string folder = pattern, pidFile = folder + "/pids";
        int control[2];
        ASSERT_EQ(pipe2(control, O_CLOEXEC), 0);
        SpawnRequest request;
        request.argv = {program, "--gtest_also_run_disabled_tests",
                        "--gtest_filter=Terminal.DISABLED_StandInHost"};
        for (char** entry = environ; *entry; ++entry)
            request.environment.push_back(*entry);
        request.environment.push_back("TOVREX_TEST_PIDS=" + pidFile);
        request.keep = {{control[0], STDIN_FILENO}};
        std::string error;
        auto host = spawnProcess(request, error);
        close(control[0]);
        ASSERT_TRUE(host) << error;
        std::vector<pid_t> pids;
        for (int i = 0; i < 3000 && pids.size() < 4; ++i) {
            std::this_thread::sleep_for(10ms);
            if (fs::exists(pidFile + ".done")) pids = pidsIn(readFile(pidFile));
        }
        ASSERT_EQ(pids.size(), 4u) << "the stand-in host did not start its work";
        EXPECT_FALSE(allGone(pids));
        if (signal != 0)
            ::kill(host->pid(), signal);
        else
            EXPECT_EQ(write(control[1], "x", 1), 1);
        host->wait();
        close(control[1]);
        EXPECT_TRUE(waitAllGone(pids));
        for (const pid_t pid : pids)
            if (!processGone(pid)) ::kill(pid, SIGKILL);
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
}

// Run only by the test above: a host with a terminal whose work tries to escape, that stops as the
// agent does once a byte arrives on its standard input, unless it is killed first.
TEST_F(Terminal, DISABLED_StandInHost) {
    const char* pidFile = getenv("TOVREX_TEST_PIDS");
    if (!pidFile) GTEST_SKIP() << "run by TerminalHostEnd";
    ASSERT_EQ(open(ownMode())["t"], "term-opened");
    const std::string pids = run(1, escapingWork).first;
    std::ofstream(pidFile) << pids;
    std::ofstream(std::string(pidFile) + ".done") << "";
    // A byte, or the end of the test that started it.
    char byte = 0;
    (void)!read(STDIN_FILENO, &byte, 1);
    std::_Exit(0);
}

TEST(TerminalStart, FailureTextCarriesTheMappedErrorCode) {
    EXPECT_EQ(shellStartFailure(ENOENT), "無法啟動 PowerShell（錯誤 2）");
    EXPECT_EQ(shellStartFailure(EACCES), "無法啟動 PowerShell（錯誤 5）");
}

} // namespace
