// The service loop with real processes: this binary is the service ("--service-main", the real loop
// with short waits) and its agent ("--agent", a stand-in that records how it was started). The
// console session comes from the session file under a private root.
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/temp_env.h"
#include "service/control.h"
#include "service/service.h"
#include "service/supervisor.h"
#include "support/xvfb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using servicetest::environmentWith;
using servicetest::eventually;
using servicetest::gone;

std::string agentLog() {
    return rootPrefix() + "/run/agents";
}

std::string agentModeFile() {
    return rootPrefix() + "/run/agent-mode";
}

// The stand-in agent: one line "PID SESSION DISPLAY CONTEXT PGID" per start, then by mode: "exit"
// ends at once with 3, "stubborn" ignores the stop event and keeps a child in its group, anything
// else waits for the stop event like the real agent.
int standInAgent() {
    const std::string mode = TempEnv::readFile(agentModeFile());
    auto env = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value && *value ? value : "-");
    };
    std::ofstream(agentLog(), std::ios::app)
        << getpid() << " " << env("XDG_SESSION_ID") << " " << env("DISPLAY") << " "
        << env("TOVREX_SERVICE_CONTEXT") << " " << getpgid(0) << "\n";
    if (mode == "exit") return 3;
    if (mode == "stubborn") {
        if (fork() == 0) {
            for (;;)
                pause();
        }
    } else {
        startAgentStopWatcher();
    }
    for (;;)
        pause();
}

int serviceWithShortWaits() {
    const char* pass = std::getenv("TEST_SERVICE_PASS_MS");
    serviceLoopTiming().pass = std::chrono::milliseconds(pass ? std::atoi(pass) : 200);
    serviceLoopTiming().agentStop = std::chrono::milliseconds(500);
    serviceLoopTiming().agentRestart = std::chrono::milliseconds(200);
    return runServiceDispatcher();
}

struct AgentStart {
    pid_t pid = 0;
    std::string session, display, context;
    pid_t group = 0;
};

std::vector<AgentStart> agentStarts() {
    std::vector<AgentStart> starts;
    std::istringstream in(TempEnv::readFile(agentLog()));
    AgentStart a;
    while (in >> a.pid >> a.session >> a.display >> a.context >> a.group)
        starts.push_back(a);
    return starts;
}

void writeSession(const std::string& id, const std::string& display) {
    writeFileAtomically(rootPrefix() + "/run/tovrex/console-session",
                        "ID=" + id + "\nUSER=root\nDISPLAY=" + display + "\nXAUTHORITY=\n", 0644);
}

class ServiceLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the service runs as root";
        createDirectories(rootPrefix() + "/run/tovrex", 0755);
    }
    void TearDown() override {
        if (service.pid() > 0 && !gone(service.pid())) {
            ::kill(service.pid(), SIGKILL);
            service.wait();
        }
        for (const AgentStart& a : agentStarts())
            if (!gone(a.pid)) ::killpg(a.group, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    void startService(const std::vector<std::string>& extraEnvironment = {}) {
        const int log =
            ::open(env.path("service.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        SpawnRequest request;
        request.argv = {ownExecutablePath(), "--service-main"};
        std::vector<std::string> extra = extraEnvironment;
        extra.push_back("TOVREX_SERVICE_CONTEXT=1");
        request.environment = environmentWith(extra);
        request.keep = {{log, 1}, {log, 2}};
        std::string error;
        auto child = spawnProcess(request, error);
        ::close(log);
        ASSERT_TRUE(child) << error;
        service = std::move(*child);
        ASSERT_TRUE(eventually([] { return fs::exists(sasEventPath()); }));
    }

    std::string serviceLog() const { return TempEnv::readFile(env.path("service.log")); }

    TempEnv env;
    ChildProcess service;
};

TEST_F(ServiceLoopTest, TheAgentFollowsTheConsoleSessionAndStopsWithTheService) {
    writeSession("c2", ":91");
    startService();
    ASSERT_TRUE(eventually([] { return agentStarts().size() == 1; })) << serviceLog();
    const AgentStart first = agentStarts()[0];
    EXPECT_EQ(first.session, "c2");
    EXPECT_EQ(first.display, ":91");
    EXPECT_EQ(first.context, "1");
    EXPECT_EQ(first.group, first.pid); // a process group of its own
    EXPECT_EQ(TempEnv::modeOf(serviceRuntimeDir()), 0700u);

    // Another session at the console: the old agent goes through its stop event, a new one starts.
    writeSession("c3", ":92");
    ASSERT_TRUE(eventually([] { return agentStarts().size() == 2; })) << serviceLog();
    EXPECT_TRUE(gone(first.pid));
    const AgentStart second = agentStarts()[1];
    EXPECT_EQ(second.session, "c3");
    EXPECT_EQ(second.display, ":92");

    // Nobody at the console: no agent.
    fs::remove(rootPrefix() + "/run/tovrex/console-session");
    ASSERT_TRUE(eventually([&] { return gone(second.pid); }));

    writeSession("c4", ":93");
    ASSERT_TRUE(eventually([] { return agentStarts().size() == 3; }));
    const AgentStart third = agentStarts()[2];
    ::kill(service.pid(), SIGTERM);
    const ExitStatus status = service.wait();
    EXPECT_EQ(status.code, 0) << serviceLog();
    EXPECT_TRUE(gone(third.pid));
    EXPECT_EQ(agentStarts().size(), 3u);
    EXPECT_FALSE(fs::exists(sasEventPath())); // the events go with the service
}

// A login screen is the agent's too: an X11 one gets an agent as the display manager's account; one
// with no X11 display gets none and one log line for as long as it stays.
TEST_F(ServiceLoopTest, AnX11LoginScreenHasAnAgentAWaylandOneALogLine) {
    const std::string file = rootPrefix() + "/run/tovrex/console-session";
    const std::string wayland = "ID=g0\nUSER=nobody\nCLASS=greeter\n";
    writeFileAtomically(file, wayland, 0644);
    startService();
    const std::string said = "[service] no agent: the login screen of session g0";
    ASSERT_TRUE(eventually([&] { return serviceLog().find(said) != std::string::npos; })) << serviceLog();
    for (int i = 0; i < 3; ++i)
        writeFileAtomically(file, wayland, 0644); // each wakes the loop for another look
    writeFileAtomically(file, "ID=g1\nUSER=nobody\nCLASS=greeter\nDISPLAY=:91\n", 0644);
    ASSERT_TRUE(eventually([] { return agentStarts().size() == 1; })) << serviceLog();
    EXPECT_EQ(agentStarts()[0].session, "g1");
    EXPECT_EQ(agentStarts()[0].display, ":91");
    const std::string log = serviceLog();
    EXPECT_EQ(log.find(said), log.rfind(said)) << log;
    EXPECT_NE(log.find("agent started in session g1 on :91 (login screen)"), std::string::npos) << log;

    // Someone logs in: the login screen's agent makes way for the user's.
    writeSession("u1", ":92");
    ASSERT_TRUE(eventually([] { return agentStarts().size() == 2; })) << serviceLog();
    EXPECT_TRUE(gone(agentStarts()[0].pid));
    EXPECT_EQ(agentStarts()[1].session, "u1");
    // And back at a login screen without X11: said again, once.
    writeFileAtomically(file, wayland, 0644);
    ASSERT_TRUE(eventually([&] { return gone(agentStarts()[1].pid); }));
    ASSERT_TRUE(eventually([&] {
        const std::string now = serviceLog();
        return now.find(said) != now.rfind(said);
    })) << serviceLog();
    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait().code, 0);
}

// With a pass far longer than the test, only the session-change notification can wake the loop.
TEST_F(ServiceLoopTest, ASessionChangeIsFollowedAtOnceNotOnlyAtTheNextPass) {
    writeSession("c2", ":91");
    startService({"TEST_SERVICE_PASS_MS=600000"});
    ASSERT_TRUE(eventually([] { return agentStarts().size() == 1; })) << serviceLog();
    writeSession("c3", ":92");
    ASSERT_TRUE(eventually([] { return agentStarts().size() == 2; })) << serviceLog();
    EXPECT_EQ(agentStarts()[1].session, "c3");
    EXPECT_TRUE(gone(agentStarts()[0].pid));
    fs::remove(rootPrefix() + "/run/tovrex/console-session");
    EXPECT_TRUE(eventually([] { return gone(agentStarts()[1].pid); }));
    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait().code, 0);
}

TEST_F(ServiceLoopTest, AnAgentThatIgnoresTheStopEventIsEndedWithItsGroup) {
    TempEnv::writeFile(agentModeFile(), "stubborn");
    writeSession("c2", ":91");
    startService();
    ASSERT_TRUE(eventually([] { return agentStarts().size() == 1; }));
    const AgentStart first = agentStarts()[0];
    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait().code, 0);
    EXPECT_TRUE(gone(first.pid));
    // Its child went with it (and, orphaned, was reparented to us: reaped here).
    EXPECT_TRUE(eventually([&] {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return ::killpg(first.group, 0) == -1;
    }));
}

TEST_F(ServiceLoopTest, AnAgentThatEndsByItselfIsStartedAgain) {
    TempEnv::writeFile(agentModeFile(), "exit");
    writeSession("c2", ":91");
    startService();
    ASSERT_TRUE(eventually([] { return agentStarts().size() >= 3; })) << serviceLog();
    EXPECT_NE(serviceLog().find("[service] agent ended (exit 3)"), std::string::npos);
}

TEST_F(ServiceLoopTest, ACrashedServiceLeavesNoAgent) {
    writeSession("c2", ":91");
    startService();
    ASSERT_TRUE(eventually([] { return agentStarts().size() == 1; }));
    const AgentStart first = agentStarts()[0];
    ::kill(service.pid(), SIGKILL);
    service.wait();
    EXPECT_TRUE(eventually([&] { return gone(first.pid); }));
}

TEST_F(ServiceLoopTest, CtrlAltDelReachesTheConsoleDisplayWhenThePolicyAllowsIt) {
    testsupport::Xvfb xvfb;
    ASSERT_TRUE(xvfb.start("1024x768x24"));
    // The recorder on the console display sees what the service injects.
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    SpawnRequest recorderRequest;
    recorderRequest.argv = {TOVREX_RECORDER_PATH};
    recorderRequest.environment = environmentWith({"DISPLAY=" + xvfb.display()});
    recorderRequest.keep = {{pipeFds[1], 1}};
    std::string error;
    auto recorder = spawnProcess(recorderRequest, error);
    ::close(pipeFds[1]);
    ASSERT_TRUE(recorder) << error;
    FILE* events = ::fdopen(pipeFds[0], "r");
    char line[512];
    ASSERT_TRUE(std::fgets(line, sizeof line, events));
    ASSERT_EQ(std::strncmp(line, "ready", 5), 0) << line;

    EXPECT_FALSE(requestSas()); // no service holds the event
    TempEnv::writeFile(sasPolicyPath(), "SoftwareSASGeneration=2\n");
    writeSession("c2", xvfb.display());
    startService();
    EXPECT_TRUE(requestSas());
    ASSERT_TRUE(eventually([&] { return serviceLog().find("not allowed") != std::string::npos; }));

    allowServiceSas();
    EXPECT_TRUE(requestSas());
    std::vector<std::string> keys;
    while (keys.size() < 6 && std::fgets(line, sizeof line, events)) {
        std::string text(line);
        if (text.rfind("key-", 0) == 0)
            keys.push_back(text.substr(0, text.find(' ')) + " " + text.substr(text.rfind(' ') + 1));
    }
    const std::vector<std::string> chord = {"key-down Control_L\n", "key-down Alt_L\n", "key-down Delete\n",
                                            "key-up Delete\n",      "key-up Alt_L\n",   "key-up Control_L\n"};
    EXPECT_EQ(keys, chord);
    recorder->kill(SIGTERM);
    std::fclose(events);
}

TEST(ServiceModes, ServiceFromAConsoleIsNoService) {
    TempEnv env;
    EXPECT_EQ(runServiceDispatcher(), 1);
    env.set("TOVREX_SERVICE_CONTEXT", "yes");
    EXPECT_EQ(runServiceDispatcher(), 1);
}

TEST(ServiceModes, AnAgentWithoutTheServiceHasNoWatcherAndNoSas) {
    TempEnv env;
    EXPECT_FALSE(requestSas());
    startAgentStopWatcher(); // the thread finds no event and ends; the process goes on
    EXPECT_FALSE(fs::exists(serviceRuntimeDir()));
}

TEST(ServiceModes, TheDataFolderBecomesRootsAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    TempEnv env;
    const std::string folder = env.path("data");
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ::chmod(folder.c_str(), 0777);
    EXPECT_TRUE(protectDataFolder(folder));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(protectDataFolder(env.path("missing")));
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--service-main") == 0) return serviceWithShortWaits();
    if (argc > 1 && std::strcmp(argv[1], "--agent") == 0) return standInAgent();
    // Agents a killed service leaves are reparented to us and reaped here.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
