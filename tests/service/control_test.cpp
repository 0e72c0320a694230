// The service manager back end on runit, with a real runsvdir on a private supervised folder. This
// binary is also the program the supervisor runs: "--service" makes it a stand-in service that
// records who started it and waits for SIGTERM.
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/temp_env.h"
#include "service/control.h"
#include "service/service.h"
#include "service/supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using servicetest::run;
using servicetest::Supervisor;

bool running(pid_t pid) {
    return !servicetest::gone(pid);
}

std::string recordPath() {
    return rootPrefix() + "/run/stand-in-service";
}

int standInService() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    const char* context = std::getenv("TOVREX_SERVICE_CONTEXT");
    createDirectories(rootPrefix() + "/run", 0755);
    writeFileAtomically(recordPath(), std::to_string(getpid()) + " " + (context ? context : "-") + "\n");
    int signal = 0;
    sigwait(&set, &signal);
    return 0;
}

// The stand-in's record once a new one is there (the pid differs from before).
std::string waitForRecord(const std::string& before) {
    for (int i = 0; i < 600; ++i) {
        const std::string text = TempEnv::readFile(recordPath());
        if (!text.empty() && text != before) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

class ServiceControl : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "installing a service needs root";
        if (access("/usr/bin/runsvdir", X_OK) != 0) GTEST_SKIP() << "runit is not installed";
        serviceControlTiming() = ServiceControlTiming{};
    }
    void TearDown() override { serviceControlTiming() = ServiceControlTiming{}; }
    TempEnv env;
};

TEST_F(ServiceControl, InstallRunsTheSupervisedServiceAndRemovalLeavesNothing) {
    Supervisor supervisor;
    EXPECT_EQ(serviceBackEnd(), ServiceBackEnd::Runit);
    std::string error;
    ASSERT_TRUE(installService(error)) << error;
    EXPECT_EQ(error, "");
    // At once: the supervisor reads "down" for a moment after it takes the folder up.
    EXPECT_EQ(queryService(), ServiceState::Running);

    const std::string first = waitForRecord("");
    ASSERT_NE(first, "");
    EXPECT_NE(first.find(" 1\n"), std::string::npos) << first; // started in the service context
    EXPECT_EQ(queryService(), ServiceState::Running);
    EXPECT_EQ(TempEnv::readFile(installTargetPath()), TempEnv::readFile(ownExecutablePath()));
    EXPECT_EQ(TempEnv::modeOf(installTargetPath()), 0755u);
    EXPECT_EQ(fs::read_symlink(supervisedLink()), fs::path(runitServiceDir()));
    EXPECT_EQ(TempEnv::readFile(runitServiceDir() + "/run"), runitRunScript(installTargetPath()));
    EXPECT_EQ(TempEnv::readFile(sasPolicyPath()), "SoftwareSASGeneration=1\n");
    EXPECT_TRUE(serviceSasAllowed());
    ASSERT_TRUE(fs::exists(uninstallEntryPath()));
    EXPECT_NE(TempEnv::readFile(uninstallEntryPath()).find(" --uninstall-gui\n"), std::string::npos);

    // Installing over the running service stops it, refreshes everything and starts it again.
    struct stat before {};
    stat(installTargetPath().c_str(), &before);
    ASSERT_TRUE(installService(error)) << error;
    const std::string second = waitForRecord(first);
    ASSERT_NE(second, "");
    EXPECT_FALSE(running(std::stoi(first)));

    // Run from the install target itself, the program is not copied onto itself.
    struct stat copied {};
    stat(installTargetPath().c_str(), &copied);
    EXPECT_NE(copied.st_ino, before.st_ino); // the copy above came in as a new file
    EXPECT_EQ(run({installTargetPath(), "--install-here"}).code, 0);
    struct stat after {};
    stat(installTargetPath().c_str(), &after);
    EXPECT_EQ(after.st_ino, copied.st_ino);
    const std::string third = waitForRecord(second);
    ASSERT_NE(third, "");

    ASSERT_TRUE(uninstallService(error)) << error;
    EXPECT_FALSE(running(std::stoi(third)));
    EXPECT_FALSE(isServiceInstalled());
    EXPECT_EQ(queryService(), ServiceState::Missing);
    EXPECT_FALSE(fs::exists(uninstallEntryPath()));
    EXPECT_EQ(fs::symlink_status(supervisedLink()).type(), fs::file_type::not_found);
    EXPECT_FALSE(fs::exists(runitServiceDir()));
    // Removing what is not there succeeds.
    EXPECT_TRUE(uninstallService(error));
}

TEST_F(ServiceControl, WithoutASupervisorTheStartFailsAndTheServiceStaysInstalled) {
    serviceControlTiming().supervisorPickUp = std::chrono::milliseconds(300);
    std::string error;
    EXPECT_FALSE(installService(error));
    EXPECT_EQ(error, "StartService (Windows error 1460)");
    EXPECT_TRUE(isServiceInstalled());
    EXPECT_EQ(queryService(), ServiceState::Stopped);
    error.clear();
    EXPECT_TRUE(uninstallService(error)) << error;
    EXPECT_FALSE(isServiceInstalled());
}

// sv ran and said the service did not come up in time (its check script never passes): the step's own
// code, not whatever errno held.
TEST_F(ServiceControl, AStartTheSupervisorDoesNotConfirmHasTheStartStepsCode) {
    Supervisor supervisor;
    serviceControlTiming().startLimit = std::chrono::milliseconds(1000);
    TempEnv::writeFile(runitServiceDir() + "/check", "#!/bin/sh\nexit 1\n");
    ASSERT_EQ(chmod((runitServiceDir() + "/check").c_str(), 0755), 0);
    std::string error;
    EXPECT_FALSE(installService(error));
    EXPECT_EQ(error, "StartService (Windows error 1053)");
    EXPECT_TRUE(isServiceInstalled());
    error.clear();
    EXPECT_TRUE(uninstallService(error)) << error;
}

TEST_F(ServiceControl, ACopyThatCannotBeWrittenIsTheCopyStep) {
    fs::create_directories(installTargetPath()); // a folder where the program should go
    std::string error;
    EXPECT_FALSE(installService(error));
    EXPECT_EQ(error.rfind("copy tovrex.exe to Program Files (Windows error ", 0), 0u) << error;
    EXPECT_FALSE(isServiceInstalled());
}

// What runsv writes into supervise/stat, read while a reader holds supervise/ok as runsv does.
TEST(ServiceState, TheSupervisorsStatusWordDecides) {
    TempEnv env;
    const std::string supervise = runitServiceDir() + "/supervise";
    fs::create_directories(supervise);
    ASSERT_EQ(mkfifo((supervise + "/ok").c_str(), 0600), 0);
    const int reader = ::open((supervise + "/ok").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::pair<const char*, ServiceState> cases[] = {
        {"run\n", ServiceState::Running},           {"run, want down\n", ServiceState::Running},
        {"finish\n", ServiceState::Running},        {"down\n", ServiceState::Stopped},
        {"down, want up\n", ServiceState::Stopped}, {"down, paused\n", ServiceState::Stopped},
    };
    for (const auto& [stat, state] : cases) {
        TempEnv::writeFile(supervise + "/stat", stat);
        EXPECT_EQ(queryService(), state) << stat;
    }
    ::close(reader);
    EXPECT_EQ(queryService(), ServiceState::Stopped); // nobody supervises the folder
}

TEST(ServicePolicy, ServicesAreAllowedToSendTheChord) {
    struct Case {
        const char* file; // nullptr: no policy file
        const char* after;
    };
    const Case cases[] = {
        {nullptr, "SoftwareSASGeneration=1\n"},
        {"SoftwareSASGeneration=0\n", "SoftwareSASGeneration=1\n"},
        {"SoftwareSASGeneration=2\n", "SoftwareSASGeneration=3\n"},
        {"SoftwareSASGeneration=1\n", "SoftwareSASGeneration=1\n"},
        {"SoftwareSASGeneration=3\n", "SoftwareSASGeneration=3\n"},
        {"SoftwareSASGeneration=7\n", "SoftwareSASGeneration=7\n"},
        {"SoftwareSASGeneration=99999999999\n", "SoftwareSASGeneration=1\n"}, // more than 32 bits
        {"SoftwareSASGeneration=x\n", "SoftwareSASGeneration=1\n"},
    };
    for (const Case& c : cases) {
        TempEnv env;
        if (c.file) TempEnv::writeFile(sasPolicyPath(), c.file);
        allowServiceSas();
        EXPECT_EQ(TempEnv::readFile(sasPolicyPath()), c.after) << (c.file ? c.file : "(none)");
    }
    TempEnv env;
    EXPECT_FALSE(serviceSasAllowed());
    TempEnv::writeFile(sasPolicyPath(), "SoftwareSASGeneration=2\n");
    EXPECT_FALSE(serviceSasAllowed()); // accessibility programs only
}

TEST(ServiceTexts, TheUnitPassesSystemdsOwnCheck) {
    if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
    TempEnv env;
    const std::string unit = env.path("VemkaHost.service");
    TempEnv::writeFile(unit, systemdUnitText(ownExecutablePath()));
    // verify warns about unknown or misplaced keys without failing: its output must be empty.
    std::string output;
    EXPECT_EQ(run({"/usr/bin/systemd-analyze", "verify", unit}, {}, &output).code, 0);
    EXPECT_EQ(output, "");
    const std::string text = systemdUnitText(ownExecutablePath());
    for (const char* line : {"Description=Palvane 被控端\n", "Restart=on-failure\n", "RestartSec=5\n",
                             "Environment=TOVREX_SERVICE_CONTEXT=1\n", "WantedBy=multi-user.target\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_NE(text.find("ExecStart=\"" + ownExecutablePath() + "\" --service\n"), std::string::npos);
}

TEST(ServiceTexts, TheUninstallEntryIsAValidDesktopEntry) {
    if (access("/usr/bin/desktop-file-validate", X_OK) != 0) GTEST_SKIP() << "no desktop-file-validate";
    TempEnv env;
    const std::string entry = env.path("VemkaHost.desktop");
    TempEnv::writeFile(entry, uninstallEntryText("/opt/vemka/host/tovrex", 2048));
    std::string output;
    EXPECT_EQ(run({"/usr/bin/desktop-file-validate", entry}, {}, &output).code, 0);
    EXPECT_EQ(output, "");
    const std::string text = uninstallEntryText("/opt/vemka/host/tovrex", 2048);
    EXPECT_NE(text.find("Exec=\"/opt/vemka/host/tovrex\" --uninstall-gui\n"), std::string::npos);
    EXPECT_NE(text.find("Path=/opt/vemka/host\n"), std::string::npos);
    EXPECT_NE(text.find("X-Vemka-EstimatedSize=2048\n"), std::string::npos);
    EXPECT_EQ(uninstallEntryText("/opt/vemka/host/tovrex", -1).find("EstimatedSize"), std::string::npos);
}

// The restart delays the finish script asks for, with sleep recorded instead of slept.
TEST(ServiceTexts, TheFinishScriptGivesFiveFiveThenThirtySecondsAndForgetsAfterADay) {
    TempEnv env;
    const std::string folder = env.path("sv");
    TempEnv::writeFile(folder + "/finish", runitFinishScript());
    TempEnv::writeFile(env.path("bin/sleep"), "#!/bin/sh\necho \"$1\" >> " + env.path("slept") + "\n");
    chmod(env.path("bin/sleep").c_str(), 0755);
    env.set("PATH", env.path("bin") + ":/usr/bin:/bin");
    auto finish = [&](const char* code) {
        run({"/bin/sh", folder + "/finish", code, "0"}, folder);
        std::string slept = TempEnv::readFile(env.path("slept"));
        fs::remove(env.path("slept"));
        return slept;
    };
    EXPECT_EQ(finish("0"), ""); // a clean stop is no failure
    EXPECT_EQ(finish("1"), "5\n");
    EXPECT_EQ(finish("-1"), "5\n"); // ended by a signal
    EXPECT_EQ(finish("1"), "30\n");
    EXPECT_EQ(finish("1"), "30\n");
    const long long dayAgo = static_cast<long long>(time(nullptr)) - 86401;
    TempEnv::writeFile(folder + "/failures", "7 " + std::to_string(dayAgo) + "\n");
    EXPECT_EQ(finish("1"), "5\n");
    TempEnv::writeFile(folder + "/failures", "garbage\n");
    EXPECT_EQ(finish("1"), "5\n");
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--service") == 0) return standInService();
    if (argc > 1 && std::strcmp(argv[1], "--install-here") == 0) {
        std::string error;
        return installService(error) ? 0 : 1;
    }
    // Services the supervisor leaves behind are reparented to us and reaped here.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
