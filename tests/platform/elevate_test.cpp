// The elevated restart: its reading of pkexec through stand-in pkexec scripts, then the real pkexec
// against a polkit of our own answering for the test account.
#include "platform/elevate.h"
#include "support/polkit_sandbox.h"
#include "support/test_user.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

const std::string probe = ELEVATE_PROBE;

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/tovrex-elevate-XXXXXX";
        path = mkdtemp(pattern) ? pattern : "";
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string writeFakePkexec(const std::string& folder, const std::string& body) {
    const std::string path = folder + "/pkexec";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
}

std::string ownProgram() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

const std::vector<std::string> awkwardArguments = {
    "--server", "wss://example.test/a b \"quoted\" 'single' $HOME", "--adhoc-gui", "", "伺服器", "-x",
};

TEST(Elevation, PkexecsEndsAndOutputAreRead) {
    struct Case {
        const char* what;
        const char* script;
        Elevation expected;
    };
    const Case cases[] = {
        {"dismissed", "exit 126", Elevation::Declined},
        {"refused", "exit 127", Elevation::Declined},
        {"the program ran and ended well", "exit 0", Elevation::Started},
        {"the program ran and failed", "exit 3", Elevation::Started},
        {"killed", "kill -9 $$", Elevation::Started},
        // Output closed a moment before pkexec's own exit shows: still a refusal.
        {"refused after closing its output", "exec >&-; sleep 0.2; exit 127", Elevation::Declined},
        {"the program moved its output and runs on", "exec /bin/sh -c 'exec >/dev/null; exec sleep 0.2'",
         Elevation::Started},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        const std::string pkexec = writeFakePkexec(folder.path, c.script);
        EXPECT_EQ(restartElevatedWith(pkexec, {"--install-gui"}), c.expected) << c.what;
    }
}

TEST(Elevation, TheProgramRunsOnAfterItsStart) {
    TempFolder folder;
    const std::string pid = folder.path + "/pid";
    // The stand-in becomes a shell that closes its output and waits for ever, as our program would.
    const std::string pkexec = writeFakePkexec(
        folder.path, "echo $$ >" + pid + "\nexec /bin/sh -c 'exec >/dev/null; exec sleep 100000'");
    ASSERT_EQ(restartElevatedWith(pkexec, {}), Elevation::Started);
    const pid_t child = std::stoi(readFile(pid));
    EXPECT_EQ(kill(child, 0), 0) << "the restarted program was ended with its caller's wait";
    kill(child, SIGKILL);
}

TEST(Elevation, OwnProgramAndArgumentsReachPkexecOneByOne) {
    TempFolder folder;
    const std::string seen = folder.path + "/arguments";
    const std::string pkexec = writeFakePkexec(folder.path, "printf '%s\\n' \"$@\" >" + seen);
    ASSERT_EQ(restartElevatedWith(pkexec, awkwardArguments), Elevation::Started);
    std::vector<std::string> expected = {ownProgram()};
    expected.insert(expected.end(), awkwardArguments.begin(), awkwardArguments.end());
    EXPECT_EQ(lines(readFile(seen)), expected);
}

// pkexec refuses to run for an odd SHELL or a suspicious kept value: only a clean locale reaches it.
TEST(Elevation, PkexecSeesTheLocaleAlone) {
    struct Variable {
        const char* name;
        const char* value;
        bool passed;
    };
    const Variable variables[] = {
        {"LANG", "zh_TW.UTF-8", true},         {"LC_TIME", "C", true},
        {"LC_ALL", "en_US.UTF-8%n", false},    {"LANGUAGE", "zh_TW:en", true},
        {"LC_MESSAGES", "/../x", false},       {"SHELL", "/usr/sbin/nologin", false},
        {"XAUTHORITY", "/tmp/../auth", false}, {"DISPLAY", ":0", false},
        {"TOVREX_ROOT", "/tmp", false},
    };
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const Variable& v : variables) {
        const char* old = std::getenv(v.name);
        saved.emplace_back(v.name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(v.name, v.value, 1);
    }
    TempFolder folder;
    const std::string seen = folder.path + "/environment";
    const std::string pkexec = writeFakePkexec(folder.path, "env >" + seen);
    const Elevation result = restartElevatedWith(pkexec, {});
    for (const auto& [name, value] : saved) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    ASSERT_EQ(result, Elevation::Started);
    const std::vector<std::string> environment = lines(readFile(seen));
    for (const Variable& v : variables) {
        const std::string entry = std::string(v.name) + "=" + v.value;
        EXPECT_EQ(std::find(environment.begin(), environment.end(), entry) != environment.end(), v.passed)
            << entry;
    }
}

TEST(Elevation, FailsWhenPkexecCannotRun) {
    TempFolder folder;
    EXPECT_EQ(restartElevatedWith(folder.path + "/missing", {}), Elevation::Failed);
    const std::string notProgram = folder.path + "/pkexec";
    std::ofstream(notProgram) << "exit 0\n";
    std::filesystem::permissions(notProgram, std::filesystem::perms(0644));
    EXPECT_EQ(restartElevatedWith(notProgram, {}), Elevation::Failed);
    EXPECT_EQ(restartElevatedWith("/", {}), Elevation::Failed);
}

// The report's lines: uid, pid, user data and private temporary folders, the windows' display and
// account, the arguments.
struct Report {
    std::string uid;
    pid_t pid = 0;
    std::string dataDir;
    std::string tempDir;
    std::string display;
    std::string windowsAccount;
    std::vector<std::string> arguments;
};

std::optional<Report> readReport(const std::string& path) {
    const std::vector<std::string> seen = lines(readFile(path));
    if (seen.size() < 6) return std::nullopt;
    return Report{
        seen[0], std::stoi(seen[1]), seen[2], seen[3], seen[4], seen[5], {seen.begin() + 6, seen.end()}};
}

// The real pkexec, asked by the test account through our own polkit.
class ElevationThroughPolkit : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = polkitsandbox::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        // The elevated program outlives its caller: it is handed to us, so the test can reap it.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        caller = testuser::reachableCopy(probe);
        report = folder.path + "/report";
    }
    // Whatever the test found wrong, no elevated program outlives it. Only one handed to us is ended:
    // the pid of one that has gone may be someone else's by now.
    void TearDown() override {
        const auto started = readReport(report);
        siginfo_t info{};
        if (started && started->pid > 0 &&
            waitid(P_PID, static_cast<id_t>(started->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            kill(started->pid, SIGKILL);
            waitpid(started->pid, nullptr, 0);
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    polkitsandbox::Run ask(bool allow, const std::string& then, const std::vector<std::string>& arguments,
                           const std::string& consoleSession = {}) {
        std::vector<std::string> command = {"/usr/bin/env"};
        command.insert(command.end(), callerEnvironment.begin(), callerEnvironment.end());
        command.insert(command.end(), {caller, "ask", report, then});
        command.insert(command.end(), arguments.begin(), arguments.end());
        return polkitsandbox::run(allow, command, consoleSession);
    }

    TempFolder folder;
    std::string caller;
    std::string report;
    std::vector<std::string> callerEnvironment; // NAME=value added to the caller's
};

std::string processStatusLine(pid_t pid, const std::string& name) {
    for (const std::string& line : lines(readFile("/proc/" + std::to_string(pid) + "/status")))
        if (line.rfind(name + ":", 0) == 0) return line;
    return {};
}

TEST_F(ElevationThroughPolkit, YesStartsTheProgramAsRootForTheCallerWithItsArgumentsAndTheConsole) {
    // pkexec leaves the program no display: its windows go to the console session's.
    const std::string session = folder.path + "/console-session";
    std::ofstream(session) << "ID=c1\nUSER=" << testuser::name << "\nDISPLAY=:77\n";
    const auto run = ask(true, "stay", awkwardArguments, session);
    ASSERT_EQ(run.status.code, 0) << run.errors;
    EXPECT_EQ(run.output, "Started\n") << run.errors;
    const auto report = readReport(this->report);
    ASSERT_TRUE(report) << readFile(this->report);
    // Still running as root once its caller has gone.
    EXPECT_EQ(processStatusLine(report->pid, "Uid"), "Uid:\t0\t0\t0\t0");
    EXPECT_NE(processStatusLine(report->pid, "State").find("S (sleeping)"), std::string::npos);
    EXPECT_EQ(report->uid, "0");
    const passwd* account = getpwnam(testuser::name);
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(report->dataDir, std::string(account->pw_dir) + "/.local/share");
    // Where its log goes: the caller's own private folder, still the caller's.
    EXPECT_EQ(report->tempDir, std::string(account->pw_dir) + "/.cache/vemka/tmp");
    struct stat info {};
    ASSERT_EQ(stat(report->tempDir.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, account->pw_uid);
    EXPECT_EQ(report->display, ":77");
    EXPECT_EQ(report->windowsAccount, testuser::name);
    EXPECT_EQ(report->arguments, awkwardArguments);
}

TEST_F(ElevationThroughPolkit, YesWithAProgramThatEndsAtOnceIsStarted) {
    // Values that would make pkexec refuse outright if they reached it.
    callerEnvironment = {"SHELL=/usr/sbin/nologin", "XAUTHORITY=/tmp/../auth"};
    const auto run = ask(true, "end", {"--uninstall-gui"});
    ASSERT_EQ(run.status.code, 0) << run.errors;
    EXPECT_EQ(run.output, "Started\n") << run.errors;
    const auto report = readReport(this->report);
    ASSERT_TRUE(report) << readFile(this->report);
    EXPECT_EQ(report->uid, "0");
    EXPECT_EQ(report->display, "-") << "root borrows no display without a console session";
    EXPECT_EQ(report->arguments, std::vector<std::string>{"--uninstall-gui"});
}

TEST_F(ElevationThroughPolkit, NoIsDeclinedAndNothingRuns) {
    const auto run = ask(false, "stay", {"--install-gui"});
    ASSERT_EQ(run.status.code, 0) << run.errors;
    EXPECT_EQ(run.output, "Declined\n") << run.errors;
    EXPECT_FALSE(std::filesystem::exists(report));
}

} // namespace
