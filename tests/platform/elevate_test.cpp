// The elevated restart: its reading of pkexec through stand-in pkexec scripts, then the real pkexec
// against a polkit of our own answering for the test account.
#include "platform/elevate.h"
#include "support/polkit_sandbox.h"
#include "support/test_user.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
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

TEST(Elevation, FailsWhenPkexecCannotRun) {
    TempFolder folder;
    EXPECT_EQ(restartElevatedWith(folder.path + "/missing", {}), Elevation::Failed);
    const std::string notProgram = folder.path + "/pkexec";
    std::ofstream(notProgram) << "exit 0\n";
    std::filesystem::permissions(notProgram, std::filesystem::perms(0644));
    EXPECT_EQ(restartElevatedWith(notProgram, {}), Elevation::Failed);
    EXPECT_EQ(restartElevatedWith("/", {}), Elevation::Failed);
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
    void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }

    polkitsandbox::Run ask(bool allow, const std::string& then, const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {caller, "ask", report, then};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return polkitsandbox::run(allow, command);
    }

    TempFolder folder;
    std::string caller;
    std::string report;
};

std::string processStatusLine(pid_t pid, const std::string& name) {
    for (const std::string& line : lines(readFile("/proc/" + std::to_string(pid) + "/status")))
        if (line.rfind(name + ":", 0) == 0) return line;
    return {};
}

TEST_F(ElevationThroughPolkit, YesStartsTheProgramAsRootWithItsArgumentsAndTheCallersFolders) {
    const auto run = ask(true, "stay", awkwardArguments);
    ASSERT_EQ(run.status.code, 0) << run.output;
    EXPECT_EQ(run.output, "Started\n");
    const std::vector<std::string> seen = lines(readFile(report));
    ASSERT_GE(seen.size(), 3u) << readFile(report);
    const pid_t elevated = std::stoi(seen[1]);
    // Still running as root once its caller has gone.
    EXPECT_EQ(processStatusLine(elevated, "Uid"), "Uid:\t0\t0\t0\t0");
    EXPECT_NE(processStatusLine(elevated, "State").find("S (sleeping)"), std::string::npos);
    EXPECT_EQ(seen[0], "0");
    const passwd* account = getpwnam(testuser::name);
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(seen[2], std::string(account->pw_dir) + "/.local/share");
    EXPECT_EQ(std::vector<std::string>(seen.begin() + 3, seen.end()), awkwardArguments);
    kill(elevated, SIGKILL);
    waitpid(elevated, nullptr, 0);
}

TEST_F(ElevationThroughPolkit, YesWithAProgramThatEndsAtOnceIsStarted) {
    const auto run = ask(true, "end", {"--uninstall-gui"});
    ASSERT_EQ(run.status.code, 0) << run.output;
    EXPECT_EQ(run.output, "Started\n");
    const std::vector<std::string> seen = lines(readFile(report));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "0");
    EXPECT_EQ(seen[3], "--uninstall-gui");
}

TEST_F(ElevationThroughPolkit, NoIsDeclinedAndNothingRuns) {
    const auto run = ask(false, "stay", {"--install-gui"});
    ASSERT_EQ(run.status.code, 0) << run.output;
    EXPECT_EQ(run.output, "Declined\n");
    EXPECT_FALSE(std::filesystem::exists(report));
}

} // namespace
