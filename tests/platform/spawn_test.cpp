// The spawn helper, with a probe program that reports what it was given.
#include "platform/internal.h"
#include "platform/process.h"
#include "support/test_user.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

const std::string probe = SPAWN_PROBE;

struct Outcome {
    std::string out;
    ExitStatus status;
};

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

SpawnRequest request(std::vector<std::string> argv, std::vector<std::pair<int, int>> keep = {}) {
    SpawnRequest r;
    r.argv = std::move(argv);
    r.keep = std::move(keep);
    return r;
}

SpawnRequest withEnvironment(SpawnRequest r, std::vector<std::string> env) {
    r.environment = std::move(env);
    return r;
}

SpawnRequest inFolder(SpawnRequest r, std::string folder) {
    r.workingDirectory = std::move(folder);
    return r;
}

SpawnRequest asUser(SpawnRequest r, UserAccount user) {
    r.identity = std::move(user);
    return r;
}

// Starts the request with its standard output on a pipe, reads it all and waits.
Outcome run(SpawnRequest request) {
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    request.keep.push_back({out[1], 1});
    std::string error;
    auto child = spawnProcess(request, error);
    close(out[1]);
    EXPECT_TRUE(child) << error;
    Outcome result;
    result.out = readAll(out[0]);
    close(out[0]);
    if (child) result.status = child->wait();
    return result;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// "N -> target" lines of the probe as a map.
std::map<int, std::string> descriptorsOf(const std::string& out) {
    std::map<int, std::string> fds;
    for (const std::string& line : split(out, '\n')) {
        const auto arrow = line.find(" -> ");
        if (arrow != std::string::npos) fds[std::atoi(line.c_str())] = line.substr(arrow + 4);
    }
    return fds;
}

TEST(Spawn, ArgumentsPassThroughUnchanged) {
    const std::vector<std::string> argv = {probe,   "args", "two words",   "\"quoted\"", "'single'", "a;b",
                                           "$(id)", "",     "back\\slash", "*",          "--"};
    const Outcome r = run(request(argv));
    EXPECT_EQ(r.status.code, 0);
    std::string expected;
    for (const auto& a : argv)
        expected += a + '\0';
    EXPECT_EQ(r.out, expected);
}

TEST(Spawn, EnvironmentIsExactlyWhatWasGiven) {
    setenv("TOVREX_SPAWN_LEAK", "1", 1);
    const std::vector<std::string> env = {"A=1", "B=with space", "EMPTY=", "PATH=/nowhere"};
    const Outcome r = run(withEnvironment(request({probe, "env"}), env));
    unsetenv("TOVREX_SPAWN_LEAK");
    std::vector<std::string> seen = split(r.out, '\0');
    EXPECT_EQ(seen, env);

    const Outcome none = run(request({probe, "env"}));
    EXPECT_EQ(none.out, "");
}

TEST(Spawn, OnlyKeptDescriptorsAreOpen) {
    // Descriptors without close-on-exec, as a careless library would leave them.
    const int stray = open("/dev/zero", O_RDONLY);
    const int kept = open("/proc/version", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(stray, 0);
    ASSERT_GE(kept, 0);
    const Outcome r = run(request({probe, "fds"}, {{kept, 7}}));
    close(stray);
    close(kept);
    const auto fds = descriptorsOf(r.out);
    std::vector<int> numbers;
    for (const auto& [fd, target] : fds)
        numbers.push_back(fd);
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 7})) << r.out;
    EXPECT_EQ(fds.at(0), "/dev/null");
    EXPECT_EQ(fds.at(2), "/dev/null");
    EXPECT_EQ(fds.at(7), "/proc/version");
}

TEST(Spawn, KeptDescriptorsMayTradePlaces) {
    // Each source is the other's target: a naive dup2 in order would lose one of them.
    int a = open("/proc/version", O_RDONLY | O_CLOEXEC);
    int b = open("/proc/cmdline", O_RDONLY | O_CLOEXEC);
    const int fa = fcntl(a, F_DUPFD_CLOEXEC, 20), fb = fcntl(b, F_DUPFD_CLOEXEC, 21);
    close(a);
    close(b);
    ASSERT_GE(fa, 20);
    ASSERT_GE(fb, 21);
    const Outcome r = run(request({probe, "fds"}, {{fa, fb}, {fb, fa}}));
    close(fa);
    close(fb);
    const auto fds = descriptorsOf(r.out);
    ASSERT_TRUE(fds.count(fa) && fds.count(fb)) << r.out;
    EXPECT_EQ(fds.at(fb), "/proc/version");
    EXPECT_EQ(fds.at(fa), "/proc/cmdline");
}

TEST(Spawn, SignalsAreResetInTheChild) {
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ignore, &previous);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    const Outcome r = run(request({probe, "signals"}));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(r.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Spawn, NewProcessGroupAndWorkingDirectory) {
    const Outcome r = run(request({probe, "ids"}));
    std::istringstream in(r.out);
    std::string uid, euid, gid, egid, pgid, sid;
    in >> uid >> euid >> gid >> egid >> pgid >> sid;
    // Its own session, so its own group, led by itself.
    EXPECT_EQ(pgid.substr(5), sid.substr(4));
    EXPECT_NE(pgid, "pgid=" + std::to_string(getpgid(0)));

    const Outcome here = run(inFolder(request({probe, "cwd"}), "/proc"));
    EXPECT_EQ(here.out, "/proc");
}

TEST(Spawn, IdentityIsDroppedToTheUserWithItsGroups) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
    ASSERT_TRUE(testuser::ensure());
    const auto user = userAccount(testuser::name);
    ASSERT_TRUE(user);
    ASSERT_GE(user->groups.size(), 2u) << "the test account has a supplementary group";
    const Outcome r = run(asUser(request({testuser::reachableCopy(probe), "ids"}), *user));
    std::istringstream in(r.out);
    std::string uid, euid, gid, egid, pgid, sid, word;
    in >> uid >> euid >> gid >> egid >> pgid >> sid >> word;
    EXPECT_EQ(uid, std::to_string(user->uid));
    EXPECT_EQ(euid, std::to_string(user->uid));
    EXPECT_EQ(gid, std::to_string(user->gid));
    EXPECT_EQ(egid, std::to_string(user->gid));
    std::vector<gid_t> groups;
    for (gid_t g; in >> g;)
        groups.push_back(g);
    std::vector<gid_t> expected = user->groups;
    std::sort(groups.begin(), groups.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(groups, expected);
    EXPECT_EQ(std::count(groups.begin(), groups.end(), gid_t(0)), 0) << "root's group is gone";
}

// A thread being started when the host forks once made the child wait for it forever in setgroups,
// and the host forever for the child. Here one thread after another starts while children change
// identity; each child must reach its program.
TEST(Spawn, IdentityChangesWhileOtherThreadsStart) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
    ASSERT_TRUE(testuser::ensure());
    const auto user = userAccount(testuser::name);
    ASSERT_TRUE(user);
    const std::string program = testuser::reachableCopy(probe);
    std::atomic<bool> done{false};
    std::thread starter([&] {
        while (!done)
            std::thread([] {}).join();
    });
    for (int i = 0; i < 300; ++i) {
        std::string error;
        auto child = spawnProcess(asUser(request({program, "exit", "5"}), *user), error);
        EXPECT_TRUE(child) << error;
        if (!child) break;
        EXPECT_EQ(child->wait().code, 5);
    }
    done = true;
    starter.join();
}

TEST(Spawn, FailuresAreReportedWithTheirStep) {
    struct Case {
        SpawnRequest request;
        std::string error;
        int errorNumber; // errno after the call: what callers map to their own error codes
    };
    const Case cases[] = {
        {request({"/nonexistent/program"}), "exec: No such file or directory", ENOENT},
        {request({"/proc/version"}), "exec: Permission denied", EACCES},
        {inFolder(request({probe, "exit"}), "/nonexistent"), "chdir: No such file or directory", ENOENT},
        {request({}), "exec: no program", ENOENT},
        {request({probe, "exit"}, {{987, 3}}), "descriptors: bad descriptor 987", EBADF},
    };
    for (const Case& c : cases) {
        std::string error;
        errno = 0;
        EXPECT_FALSE(spawnProcess(c.request, error));
        EXPECT_EQ(errno, c.errorNumber) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

TEST(Spawn, ExitCodesAndSignals) {
    EXPECT_EQ(run(request({probe, "exit", "3"})).status.code, 3);
    std::string error;
    auto child = spawnProcess(request({probe, "sleep"}), error);
    ASSERT_TRUE(child) << error;
    child->kill(SIGTERM);
    const ExitStatus status = child->wait();
    EXPECT_EQ(status.code, -1);
    EXPECT_EQ(status.signal, SIGTERM);
}

TEST(Spawn, WaitTimesOutWhileTheChildRuns) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::string error;
    auto child = spawnProcess(request({probe, "sleep"}, {{out[1], 1}}), error);
    close(out[1]);
    ASSERT_TRUE(child) << error;
    char ready[6] = {};
    ASSERT_EQ(read(out[0], ready, sizeof ready), 6); // it blocks in pause() from here on
    close(out[0]);
    EXPECT_FALSE(child->waitFor(std::chrono::milliseconds(20)));
    child->kill();
    const auto status = child->waitFor(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
}

TEST(Spawn, KillTakesTheWholeGroup) {
    // Orphans come to us, so the grandchild can be waited for once its parent is gone.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::string error;
    auto child = spawnProcess(request({probe, "grandchild"}, {{out[1], 1}}), error);
    close(out[1]);
    ASSERT_TRUE(child) << error;
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(out[0]);
    const pid_t grandchild = std::atoi(line.c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(getpgid(grandchild), child->pid());

    child->kill();
    EXPECT_EQ(child->wait().signal, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(grandchild, &status, 0), grandchild);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(Spawn, AnIgnoredSigchldDoesNotHangTheWait) {
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &previous);
    const Outcome r = run(request({probe, "exit", "4"}));
    sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_EQ(r.status.code, -1); // gone before we could ask
    EXPECT_EQ(r.status.signal, 0);
}

TEST(Spawn, TheHandleEndsWhatIsLeft) {
    std::string error;
    pid_t pid = -1;
    {
        auto child = spawnProcess(request({probe, "sleep"}), error);
        ASSERT_TRUE(child) << error;
        pid = child->pid();
    }
    // Reaped: the pid is no child of ours any more.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A watched program's whole tree goes with it, whether it ends itself, is killed or its handle goes:
// what it started with setsid and through a double fork included.
TEST(Spawn, AWatchedProgramTakesItsTreeWithIt) {
    struct Row {
        const char* name;
        const char* last; // the script's last command
        int action;       // 0: none, 1: kill(), 2: the handle goes
        int code;         // the watcher's exit code, when it is waited for
    } rows[] = {
        {"ends by itself", "exit 5", 0, 5},
        {"killed", "exec sleep 1002", 1, 128 + SIGTERM},
        {"handle dropped", "exec sleep 1002", 2, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        SpawnRequest watched =
            request({"/bin/sh", "-c",
                     std::string("setsid sleep 1000 & echo $!; (sleep 1001 & echo $!); ") + row.last},
                    {{out[1], 1}});
        watched.watched = true;
        std::string error;
        auto child = spawnProcess(watched, error);
        close(out[1]);
        ASSERT_TRUE(child) << error;
        EXPECT_EQ(getsid(child->pid()), child->pid()) << "the watcher has a session of its own";
        std::vector<pid_t> pids;
        std::string line;
        for (char c; pids.size() < 2 && read(out[0], &c, 1) == 1;) {
            if (c != '\n') {
                line += c;
                continue;
            }
            pids.push_back(std::atoi(line.c_str()));
            line.clear();
        }
        close(out[0]);
        ASSERT_EQ(pids.size(), 2u);
        if (row.action == 1) child->kill();
        if (row.action == 2) child.reset();
        if (child) {
            EXPECT_EQ(child->wait().code, row.code);
        }
        const auto gone = [&] {
            return std::all_of(pids.begin(), pids.end(), [](pid_t pid) { return ::kill(pid, 0) != 0; });
        };
        for (int i = 0; i < 500 && !gone(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(gone());
        for (const pid_t pid : pids)
            if (pid > 0 && ::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
}

TEST(Spawn, ProcessEnvironmentOfAnotherProcess) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::string error;
    auto child = spawnProcess(
        withEnvironment(request({probe, "sleep"}, {{out[1], 1}}), {"DISPLAY=:7", "XAUTHORITY=/tmp/x a"}),
        error);
    close(out[1]);
    ASSERT_TRUE(child) << error;
    char ready[6] = {};
    ASSERT_EQ(read(out[0], ready, sizeof ready), 6);
    close(out[0]);
    const auto env = platform_detail::processEnvironment(child->pid());
    EXPECT_EQ(platform_detail::environmentValue(env, "DISPLAY"), ":7");
    EXPECT_EQ(platform_detail::environmentValue(env, "XAUTHORITY"), "/tmp/x a");
    EXPECT_EQ(platform_detail::environmentValue(env, "XAUTH"), "");
}

// The logind path's last step: what the session's leader was started with fills the gaps.
TEST(ConsoleSessionLeader, GivesWhatLogindDoesNotKeep) {
    if (!testuser::ensure()) GTEST_SKIP() << "needs root to make the test account";
    auto user = userAccount(testuser::name);
    ASSERT_TRUE(user);
    char pattern[] = "/tmp/tovrex-leader-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string folder = pattern;
    const std::string cookie = folder + "/cookie";
    { std::ofstream(cookie) << "x"; }
    struct Case {
        const char* name;
        std::string logindDisplay;
        std::vector<std::string> leaderEnv;
        std::string display;
        std::string xauthority;
    };
    const Case cases[] = {
        {"both from the leader", "", {"DISPLAY=:3", "XAUTHORITY=" + cookie}, ":3", cookie},
        {"logind's display wins", ":1", {"DISPLAY=:3", "XAUTHORITY=" + cookie}, ":1", cookie},
        {"a missing cookie file is no cookie", ":1", {"XAUTHORITY=" + folder + "/gone"}, ":1", ""},
        {"nothing in the environment", ":1", {}, ":1", ""},
    };
    for (const Case& c : cases) {
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        std::string error;
        auto leader =
            spawnProcess(withEnvironment(request({probe, "sleep"}, {{out[1], 1}}), c.leaderEnv), error);
        close(out[1]);
        ASSERT_TRUE(leader) << error;
        char ready[6] = {};
        ASSERT_EQ(read(out[0], ready, sizeof ready), 6);
        close(out[0]);
        ConsoleSession session;
        session.user = *user; // no ~/.Xauthority of its own
        session.display = c.logindDisplay;
        platform_detail::completeFromLeader(session, leader->pid());
        EXPECT_EQ(session.display, c.display) << c.name;
        EXPECT_EQ(session.xauthority, c.xauthority) << c.name;
    }
    ConsoleSession none;
    none.user = *user;
    platform_detail::completeFromLeader(none, -1);
    EXPECT_EQ(none.xauthority, "");
    std::filesystem::remove_all(folder);
}

} // namespace
