// The installed service end to end: "tovrex --install-service" under a real runsvdir, its agent on
// a private Xvfb registering with the rig's signalling server with the machine-wide enrolment, a new
// agent for a new console session, "sas" from its viewer arriving on the console display as the
// chord, and "--uninstall-service" leaving nothing running.
#include "app/settings.h"
#include "e2e/rig_client.h"
#include "platform/http_test_server.h"
#include "platform/platform.h"
#include "service/control.h"
#include "service/service.h"
#include "service/supervisor.h"
#include "support/test_certs.h"
#include "support/xvfb.h"
#include "update/update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using servicetest::eventually;

// The register messages the rig heard from hosts, in order.
std::vector<nlohmann::json> registrations(e2e::Rig& rig) {
    std::vector<nlohmann::json> found;
    for (const auto& entry : rig.log()) {
        if (entry.value("kind", "") != "text") continue;
        const auto message = nlohmann::json::parse(entry.value("text", ""), nullptr, false);
        if (message.is_object() && message.value("type", "") == "register") found.push_back(message);
    }
    return found;
}

// Processes running the installed program.
std::vector<pid_t> installedProcesses() {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        char target[PATH_MAX + 1];
        const ssize_t n = readlink((entry.path() / "exe").c_str(), target, PATH_MAX);
        if (n <= 0) continue;
        const std::string exe(target, static_cast<std::size_t>(n));
        if (exe.rfind(installTargetPath(), 0) == 0 && !servicetest::gone(std::stoi(name)))
            found.push_back(std::stoi(name));
    }
    return found;
}

// Lines from a child's output pipe, with a limit on each wait.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    ~LineReader() { ::close(fd_); }
    bool next(std::string& line, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[512];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

void writeSession(const std::string& id, const std::string& display) {
    createDirectories(rootPrefix() + "/run/tovrex", 0755);
    writeFileAtomically(rootPrefix() + "/run/tovrex/console-session",
                        "ID=" + id + "\nUSER=root\nDISPLAY=" + display + "\nXAUTHORITY=\n", 0644);
}

// The machine-wide settings of an enrolled computer that signals to server.
bool enrolMachine(const std::string& server) {
    Settings machine;
    machine.server = server;
    machine.id = "123456789";
    machine.name = "service-test";
    machine.token = "device-token-for-the-service";
    createDirectories(machineDataDir(), 0700);
    return saveSettings(machine, SettingsScope::Machine);
}

// What the agents and the supervised service wrote, for a failure's message.
std::string serviceLogs(const TempEnv& env) {
    return "agent.log:\n" + TempEnv::readFile(machineDataDir() + "/agent.log") + "\nupdate.log:\n" +
           TempEnv::readFile(updateLogPath()) + "\nsupervisor:\n" +
           TempEnv::readFile(env.path("supervisor.log"));
}

// An https server that announces and serves program, trusted through the private root's CA file; the
// supervised service checks moments after each start.
struct UpdateServer {
    explicit UpdateServer(TempEnv& env, const std::string& program) {
        for (const char* proxy :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            env.set(proxy, std::nullopt);
        env.set("TOVREX_UPDATE_CHECK_MS", "200");
        TempEnv::writeFile(rootPrefix() + "/etc/ssl/certs/ca-certificates.crt",
                           TempEnv::readFile(testsupport::testCerts().caPem));
        const std::string digest =
            sha256Hex(reinterpret_cast<const uint8_t*>(program.data()), program.size());
        https.reply("/api/host-version", {200, R"({"sha256":")" + digest + R"("})", "", 0});
        https.reply("/download/tovrex-update.exe", {200, program, "", 0});
    }
    std::string server() const { return "wss://" + https.url("").substr(std::string("https://").size()); }
    HttpTestServer https{testsupport::testCerts().serverPem, testsupport::testCerts().serverKey};
};

// Each test installs the real program (TOVREX_BINARY) under a real runsvdir in a private root.
class ServiceEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "installing a service needs root";
        if (access("/usr/bin/runsvdir", X_OK) != 0) GTEST_SKIP() << "runit is not installed";
        binary = std::getenv("TOVREX_BINARY");
        ASSERT_TRUE(binary);
    }
    // The real program with a byte more, so its digest differs. Its debug information goes, so it
    // stays under the download cap in every build type.
    std::string newerProgram() {
        const std::string stripped = env.path("tovrex-stripped");
        std::string output;
        EXPECT_EQ(servicetest::run({"/usr/bin/objcopy", "--strip-debug", binary, stripped}, {}, &output).code,
                  0)
            << output;
        return TempEnv::readFile(stripped) + '\n';
    }

    const char* binary = nullptr;
    TempEnv env;
};

TEST_F(ServiceEndToEnd, TheInstalledServiceKeepsAnAgentOnTheConsoleAndGoesAway) {
    e2e::Rig rig(false);

    ASSERT_TRUE(enrolMachine(rig.hostUrl()));

    testsupport::Xvfb first;
    ASSERT_TRUE(first.start("800x600x24"));
    writeSession("c2", first.display());
    servicetest::Supervisor supervisor(env.path("supervisor.log"));
    ASSERT_TRUE(supervisor);

    const std::string agentLog = machineDataDir() + "/agent.log";
    auto logs = [&] { return serviceLogs(env); };
    // Leftovers of an earlier update beside the installed program: the service removes them at start.
    const std::string installFolder = fs::path(installTargetPath()).parent_path();
    TempEnv::writeFile(installFolder + "/tovrex.old", "old program");
    TempEnv::writeFile(installFolder + "/tovrex.new", "unfinished download");
    // The temporaries of a download, a swap's copy and an install that were cut short, and a file of
    // another name beside them.
    const std::vector<std::string> temporaries = {".tovrex.new.Ab3xY9", ".tovrex.old.q1W2e3",
                                                  ".tovrex.zzZZ09"};
    for (const std::string& name : temporaries)
        TempEnv::writeFile(installFolder + "/" + name, std::string(4096, 'x'));
    TempEnv::writeFile(installFolder + "/.tovrex.notes", "someone else's");
    std::string output;
    ASSERT_EQ(servicetest::run({binary, "--install-service"}, {}, &output).code, 0) << output;
    EXPECT_NE(output.find("「Palvane 被控端」服務已安裝並啟動"), std::string::npos) << output;
    EXPECT_EQ(queryService(), ServiceState::Running);
    // The windows and the file helper are modes of the program: nothing else comes along.
    for (const char* helper : {"tovrex-ui", "tovrex-fileop"})
        EXPECT_FALSE(fs::exists(installFolder + "/" + helper)) << helper;

    ASSERT_TRUE(eventually([&] { return !registrations(rig).empty(); }, std::chrono::seconds(60))) << logs();
    const nlohmann::json registered = registrations(rig)[0];
    EXPECT_FALSE(fs::exists(installFolder + "/tovrex.old"));
    EXPECT_FALSE(fs::exists(installFolder + "/tovrex.new"));
    for (const std::string& name : temporaries)
        EXPECT_FALSE(fs::exists(installFolder + "/" + name)) << name;
    EXPECT_EQ(TempEnv::readFile(installFolder + "/.tovrex.notes"), "someone else's");
    EXPECT_EQ(registered.value("id", ""), "123456789");
    EXPECT_EQ(registered.value("token", ""), "device-token-for-the-service");
    EXPECT_NE(TempEnv::readFile(agentLog).find("---- agent started (session c2)"), std::string::npos);

    // Another session at the console, on another display: a new agent registers.
    testsupport::Xvfb second;
    ASSERT_TRUE(second.start("800x600x24"));
    const std::size_t before = registrations(rig).size();
    writeSession("c3", second.display());
    ASSERT_TRUE(eventually([&] { return registrations(rig).size() > before; }, std::chrono::seconds(30)))
        << logs();
    EXPECT_TRUE(eventually(
        [&] { return TempEnv::readFile(agentLog).find("agent started (session c3)") != std::string::npos; }));

    // "sas" from a viewer of the new agent: the service sends the chord on the console display.
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    SpawnRequest recorderRequest;
    recorderRequest.argv = {TOVREX_RECORDER_PATH};
    recorderRequest.environment = servicetest::environmentWith({"DISPLAY=" + second.display()});
    recorderRequest.keep = {{pipeFds[1], 1}};
    std::string error;
    auto recorder = spawnProcess(recorderRequest, error);
    ::close(pipeFds[1]);
    ASSERT_TRUE(recorder) << error;
    LineReader events(pipeFds[0]);
    std::string line;
    ASSERT_TRUE(events.next(line, std::chrono::seconds(10)));
    ASSERT_EQ(line.rfind("ready", 0), 0u) << line;
    ASSERT_TRUE(
        rig.injectText(R"({"type":"join","from":"v1","authorized":true,"user":"owner","forceRelay":true})"));
    std::vector<std::string> keys;
    for (int attempt = 0; attempt < 30 && keys.empty(); ++attempt) {
        // Until the host has taken the viewer on, its messages are not the current viewer's.
        ASSERT_TRUE(rig.injectText(R"({"type":"vmsg","from":"v1","data":{"t":"sas"}})"));
        while (keys.size() < 6 && events.next(line, std::chrono::seconds(keys.empty() ? 1 : 10)))
            if (line.rfind("key-", 0) == 0)
                keys.push_back(line.substr(0, line.find(' ')) + " " + line.substr(line.rfind(' ') + 1));
    }
    const std::vector<std::string> chord = {"key-down Control_L", "key-down Alt_L", "key-down Delete",
                                            "key-up Delete",      "key-up Alt_L",   "key-up Control_L"};
    EXPECT_EQ(keys, chord) << logs();
    recorder->kill(SIGTERM);

    output.clear();
    ASSERT_EQ(servicetest::run({binary, "--uninstall-service"}, {}, &output).code, 0) << output;
    EXPECT_NE(output.find("已移除 Windows 服務"), std::string::npos) << output;
    EXPECT_FALSE(isServiceInstalled());
    EXPECT_FALSE(fs::exists(uninstallEntryPath()));
    EXPECT_TRUE(eventually([] { return installedProcesses().empty(); })) << logs();
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The program file the supervised service runs from now; 0 while none runs.
ino_t runningServiceInode() {
    const std::string pid = TempEnv::readFile(runitServiceDir() + "/supervise/pid");
    if (pid.find_first_of("0123456789") == std::string::npos) return 0;
    return inodeOf("/proc/" + std::to_string(std::stoi(pid)) + "/exe");
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The installed service's updater finds a newer program on an https server it trusts: the service
// stops its agent, swaps the program in and ends, and the supervisor starts it again on the new file,
// which clears the leftovers of the swap and finds itself up to date.
TEST_F(ServiceEndToEnd, AnUpdateFoundByTheServiceRestartsItOnTheNewProgram) {
    const std::string newer = newerProgram();
    const std::string digest = sha256Hex(reinterpret_cast<const uint8_t*>(newer.data()), newer.size());
    UpdateServer update(env, newer);
    ASSERT_TRUE(enrolMachine(update.server()));

    testsupport::Xvfb display;
    ASSERT_TRUE(display.start("800x600x24"));
    writeSession("c2", display.display());
    servicetest::Supervisor supervisor(env.path("supervisor.log"));
    ASSERT_TRUE(supervisor);
    const std::string agentLog = machineDataDir() + "/agent.log";
    auto logs = [&] { return serviceLogs(env); };

    std::string output;
    ASSERT_EQ(servicetest::run({binary, "--install-service"}, {}, &output).code, 0) << output;
    ASSERT_NE(inodeOf(installTargetPath()), 0u);

    // Restarted on the new file: the supervised service runs from the program file, which is the
    // newer one. Told by its size, not by an inode read after the install: under load the service
    // can swap the update in before the installer's caller looks.
    ASSERT_TRUE(eventually(
        [&] {
            const ino_t now = inodeOf(installTargetPath());
            std::error_code error;
            return now != 0 && fs::file_size(installTargetPath(), error) == newer.size() &&
                   runningServiceInode() == now;
        },
        std::chrono::seconds(90)))
        << logs();
    EXPECT_EQ(sha256OfFile(installTargetPath()), digest);
    EXPECT_EQ(TempEnv::modeOf(installTargetPath()), 0755u);
    // The new start checks again and finds itself up to date; by then it has removed the leftovers.
    ASSERT_TRUE(eventually([] {
        return TempEnv::readFile(updateLogPath()).find("up to date") != std::string::npos;
    })) << logs();
    EXPECT_FALSE(fs::exists(fs::path(installTargetPath()).parent_path() / "tovrex.old"));
    EXPECT_FALSE(fs::exists(fs::path(installTargetPath()).parent_path() / "tovrex.new"));
    const std::string updateLog = TempEnv::readFile(updateLogPath());
    EXPECT_NE(updateLog.find("downloaded and verified\r\n"), std::string::npos) << updateLog;
    EXPECT_LT(updateLog.find("downloaded and verified"), updateLog.find("up to date"));
    EXPECT_NE(TempEnv::readFile(env.path("supervisor.log")).find("[service] update swapped in; restarting"),
              std::string::npos)
        << logs();
    // Each start of the service put an agent on the console.
    EXPECT_TRUE(eventually([&] {
        return occurrences(TempEnv::readFile(agentLog), "agent started (session c2)") >= 2;
    })) << logs();

    output.clear();
    ASSERT_EQ(servicetest::run({binary, "--uninstall-service"}, {}, &output).code, 0) << output;
    EXPECT_TRUE(eventually([] { return installedProcesses().empty(); })) << logs();
}

// The pid the stubborn trial program wrote, once it is there; 0 when it never comes.
pid_t trialPid(const std::string& pidFile) {
    pid_t pid = 0;
    eventually([&] {
        const std::string text = TempEnv::readFile(pidFile);
        pid = text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
        return pid > 0;
    });
    return pid;
}

// A new program that ignores SIGTERM on its trial run ends with the supervised service that tries
// it, whether runsv ends the service with SIGTERM ("sv down") or SIGHUP ("sv hup").
TEST_F(ServiceEndToEnd, TheTrialRunEndsWithTheSupervisedService) {
    std::string probe = TempEnv::readFile(TRIAL_PROBE);
    probe.resize(std::max<std::size_t>(probe.size(), 70000), '\0');
    UpdateServer update(env, probe);
    const std::string pidFile = env.path("trial.pid");
    env.set("UPDATE_PROBE_MODE", "stubborn");
    env.set("UPDATE_PROBE_PIDFILE", pidFile);
    ASSERT_TRUE(enrolMachine(update.server()));
    servicetest::Supervisor supervisor(env.path("supervisor.log"));
    ASSERT_TRUE(supervisor);
    auto logs = [&] { return serviceLogs(env); };
    std::string output;
    ASSERT_EQ(servicetest::run({binary, "--install-service"}, {}, &output).code, 0) << output;

    // After "hup" the supervisor starts the service again, and it tries the program again.
    for (const char* command : {"hup", "down"}) {
        SCOPED_TRACE(command);
        const pid_t trial = trialPid(pidFile);
        ASSERT_GT(trial, 0) << logs();
        fs::remove(pidFile);
        servicetest::run({"/usr/bin/sv", command, runitServiceDir()});
        EXPECT_TRUE(eventually([&] { return servicetest::gone(trial); }, std::chrono::seconds(3))) << logs();
        if (!servicetest::gone(trial)) ::kill(trial, SIGKILL);
    }
    output.clear();
    ASSERT_EQ(servicetest::run({binary, "--uninstall-service"}, {}, &output).code, 0) << output;
}

// A swap that cannot keep the running program (a folder stands where tovrex.old goes) leaves the old
// program running, and says why in update.log.
TEST_F(ServiceEndToEnd, AFailedSwapIsWrittenToTheUpdateLog) {
    UpdateServer update(env, newerProgram());
    ASSERT_TRUE(enrolMachine(update.server()));
    fs::create_directories(fs::path(installTargetPath()).parent_path() / "tovrex.old" / "inside");
    servicetest::Supervisor supervisor(env.path("supervisor.log"));
    ASSERT_TRUE(supervisor);
    auto logs = [&] { return serviceLogs(env); };
    std::string output;
    ASSERT_EQ(servicetest::run({binary, "--install-service"}, {}, &output).code, 0) << output;
    const ino_t installed = inodeOf(installTargetPath());

    EXPECT_TRUE(eventually(
        [] {
            return TempEnv::readFile(updateLogPath()).find("rename running exe failed (80)\r\n") !=
                   std::string::npos;
        },
        std::chrono::seconds(60)))
        << logs();
    const std::string log = TempEnv::readFile(updateLogPath());
    EXPECT_LT(log.find("downloaded and verified"), log.find("rename running exe failed")) << log;
    EXPECT_EQ(inodeOf(installTargetPath()), installed);
    EXPECT_EQ(runningServiceInode(), installed);

    output.clear();
    ASSERT_EQ(servicetest::run({binary, "--uninstall-service"}, {}, &output).code, 0) << output;
}

// "--install-service --server" answered "n" to joining an account: the service comes online with a
// temporary ID. Where the machine is enrolled on another server, that enrolment stays.
TEST_F(ServiceEndToEnd, AnInstallThatDeclinesToJoinComesOnlineWithATemporaryId) {
    e2e::Rig rig(false);
    testsupport::Xvfb display;
    ASSERT_TRUE(display.start("800x600x24"));
    writeSession("c2", display.display());
    servicetest::Supervisor supervisor(env.path("supervisor.log"));
    ASSERT_TRUE(supervisor);
    auto logs = [&] { return serviceLogs(env); };

    std::string output;
    ASSERT_EQ(
        servicetest::run({binary, "--install-service", "--server", rig.hostUrl()}, {}, &output, "n\n").code,
        0)
        << output;
    EXPECT_NE(output.find("開機自動上線"), std::string::npos) << output;
    ASSERT_TRUE(eventually([&] { return !registrations(rig).empty(); }, std::chrono::seconds(60))) << logs();
    EXPECT_FALSE(registrations(rig)[0].contains("token")) << registrations(rig)[0].dump();
    Settings machine;
    ASSERT_TRUE(loadSettings(machine, SettingsScope::Machine));
    EXPECT_EQ(machine.server, normalizeServerUrl(rig.hostUrl()));
    EXPECT_FALSE(machine.enrolled());
    output.clear();
    ASSERT_EQ(servicetest::run({binary, "--uninstall-service"}, {}, &output).code, 0) << output;

    ASSERT_TRUE(enrolMachine("wss://another.example"));
    output.clear();
    ASSERT_EQ(
        servicetest::run({binary, "--install-service", "--server", rig.hostUrl()}, {}, &output, "n\n").code,
        0)
        << output;
    Settings kept;
    ASSERT_TRUE(loadSettings(kept, SettingsScope::Machine));
    EXPECT_EQ(kept.server, "wss://another.example");
    EXPECT_EQ(kept.id, "123456789");
    EXPECT_EQ(kept.token, "device-token-for-the-service");
    output.clear();
    ASSERT_EQ(servicetest::run({binary, "--uninstall-service"}, {}, &output).code, 0) << output;
    EXPECT_TRUE(eventually([] { return installedProcesses().empty(); })) << logs();
}

// The installed service's agent as a browser sees it: headless Chromium through the rig joins it as
// an account viewer of the enrolled computer and decodes its video.
TEST_F(ServiceEndToEnd, ABrowserViewerJoinsTheAgentOfTheInstalledService) {
    if (!std::getenv("TOVREX_IN_NETNS")) GTEST_SKIP() << "browser tests run inside tests/e2e/netns-run";
    // The supervisor hands this on to the service and the service to its agent.
    env.set("TOVREX_STUN_HOST", "127.0.0.1");
    e2e::Rig rig(true);
    // The rig's joins come from the enrolled computer's account.
    rig.post("/control/config", {{"join", {{"authorized", true}, {"user", "owner"}}}});

    ASSERT_TRUE(enrolMachine(rig.hostUrl()));

    // First the login screen, as the display manager's account; then someone logs in.
    testsupport::Xvfb display;
    ASSERT_TRUE(display.start("800x600x24"));
    createDirectories(rootPrefix() + "/run/tovrex", 0755);
    writeFileAtomically(rootPrefix() + "/run/tovrex/console-session",
                        "ID=g1\nUSER=nobody\nCLASS=greeter\nDISPLAY=" + display.display() + "\n", 0644);
    servicetest::Supervisor supervisor(env.path("supervisor.log"));
    ASSERT_TRUE(supervisor);
    const std::string agentLog = machineDataDir() + "/agent.log";
    auto logs = [&] { return serviceLogs(env); };
    std::string output;
    ASSERT_EQ(servicetest::run({binary, "--install-service"}, {}, &output).code, 0) << output;
    for (const char* session : {"the login screen", "the user's session"}) {
        SCOPED_TRACE(session);
        const std::size_t heard = registrations(rig).size();
        if (heard > 0) writeSession("c2", display.display());
        ASSERT_TRUE(eventually([&] { return registrations(rig).size() > heard; }, std::chrono::seconds(60)))
            << logs();

        const int page = rig.openPage("id=123456789&password=000000&autojoin=1&ping=500");
        nlohmann::json stats;
        EXPECT_TRUE(e2e::waitUntil(
            [&] {
                stats = rig.stats(page);
                return stats.is_object() && stats.value("relayFramesDecoded", 0) > 0;
            },
            std::chrono::seconds(30)))
            << stats.dump() << "\n"
            << logs();
        // Taken on as the account's viewer, with no password asked.
        EXPECT_NE(TempEnv::readFile(agentLog).find("[signal] owner connected from the device list"),
                  std::string::npos)
            << logs();
    }

    output.clear();
    ASSERT_EQ(servicetest::run({binary, "--uninstall-service"}, {}, &output).code, 0) << output;
    EXPECT_TRUE(eventually([] { return installedProcesses().empty(); })) << logs();
}

} // namespace

int main(int argc, char** argv) {
    // Agents and supervisors left behind are reparented to us and reaped by the supervisor's end.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
