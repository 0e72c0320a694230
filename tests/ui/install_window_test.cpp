// "tovrex --install-gui" and "--uninstall-gui" as a person at the screen uses them: a private root,
// a real runsvdir, a signalling server that answers the pairing, the program's windows on Xvfb
// worked with xdotool. What the host decided is read from its log; screenshots are kept on failure.
#include "app/settings.h"
#include "platform/platform.h"
#include "service/control.h"
#include "service/service.h"
#include "service/supervisor.h"
#include "support/polkit_sandbox.h"
#include "support/test_user.h"
#include "support/ws_test_server.h"
#include "support/xvfb.h"
#include "ui_test_util.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using servicetest::eventually;

constexpr const char* pairingCode = "123456";
constexpr const char* deviceId = "987654321";

// Where the form's controls are, in 96-dpi units from the window's corner.
struct Point {
    int x, y;
};
constexpr Point serverField{280, 68};
constexpr Point codeField{164, 147};
constexpr Point nameField{280, 182};
constexpr Point consentBox{34, 219};
constexpr Point installButton{292, 298};

class InstallWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "installing a service needs root";
        if (access("/usr/bin/runsvdir", X_OK) != 0) GTEST_SKIP() << "runit is not installed";
        binary = std::getenv("TOVREX_BINARY");
        ASSERT_TRUE(binary);
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        ASSERT_TRUE(xvfb.start("800x600x24"));
        ASSERT_EQ(xvfb.run({"xdotool", "mousemove", "0", "0"}), 0);
        fs::create_directories(rootPrefix() + "/run/tovrex");
        TempEnv::writeFile(rootPrefix() + "/run/tovrex/console-session",
                           "ID=c2\nUSER=root\nDISPLAY=" + xvfb.display() + "\nXAUTHORITY=\n");
        supervisor = std::make_unique<servicetest::Supervisor>(env.path("supervisor.log"));
        ASSERT_TRUE(*supervisor);
        server.onMessage([this](const testsupport::WsMessage& message) { answer(message); });
        shots = env.path("screens");
        fs::create_directories(shots);
    }

    void TearDown() override {
        std::string output;
        if (isServiceInstalled()) servicetest::run({binary, "--uninstall-service"}, {}, &output);
        supervisor.reset();
        if (HasFailure()) {
            char pattern[] = "/tmp/tovrex-install-screens-XXXXXX";
            if (mkdtemp(pattern)) {
                fs::copy(shots, pattern, fs::copy_options::recursive);
                std::cerr << "screenshots kept in " << pattern << "\nlog:\n" << guiLog() << "\n";
            }
        }
    }

    // The pairing server: the right code enrols, any other is refused; held replies wait for the test.
    void answer(const testsupport::WsMessage& message) {
        const json request = json::parse(message.data, nullptr, false);
        if (!request.is_object() || request.value("type", "") != "enroll") return;
        const json reply = request.value("code", "") == pairingCode
                               ? json{{"type", "enrolled"},
                                      {"id", deviceId},
                                      {"token", "device-token"},
                                      {"name", request.value("name", "")}}
                               : json{{"type", "enroll-failed"}, {"message", "配對碼錯誤"}};
        std::lock_guard lock(mutex);
        if (holdReplies) {
            held = {reply.dump(), message.connection};
            return;
        }
        server.sendText(reply.dump(), message.connection);
    }

    // The server may record the request a moment before its hook has held the reply.
    bool releaseHeldReply() {
        const bool isHeld = eventually([&] {
            std::lock_guard lock(mutex);
            return held.second != 0;
        });
        std::lock_guard lock(mutex);
        return isHeld && server.sendText(held.first, held.second);
    }

    // The program with these arguments, or (ours false) another command.
    std::optional<ChildProcess> start(const std::vector<std::string>& arguments, bool ours = true) {
        SpawnRequest request;
        if (ours) request.argv = {binary};
        request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
        request.environment = servicetest::environmentWith();
        std::string error;
        auto child = spawnProcess(request, error);
        EXPECT_TRUE(child) << error;
        return child;
    }

    std::string guiLog() const { return TempEnv::readFile(env.path("run/vemka/tovrex-gui.log")); }
    bool logged(const std::string& line) const { return guiLog().find(line) != std::string::npos; }
    std::size_t timesLogged(const std::string& line) const {
        const std::string log = guiLog();
        std::size_t count = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++count;
        return count;
    }

    // The visible window with this name, once it is there.
    std::string windowNamed(const std::string& name) {
        return uitest::firstLine(
            xvfb.output({"xdotool", "search", "--sync", "--onlyvisible", "--name", name}));
    }
    // The visible window with this name that a process other than `earlier` shows.
    // Its id tells nothing: the X server gives a new client the slot, and so the window ids, of one
    // that just ended, and each box is a process of its own that makes its windows alike.
    std::string nextWindowNamed(const std::string& name, const std::string& earlier) {
        std::string next;
        EXPECT_TRUE(eventually([&] {
            std::istringstream windows(xvfb.output({"xdotool", "search", "--onlyvisible", "--name", name}));
            for (std::string window; std::getline(windows, window);) {
                const std::string pid = pidOf(window);
                if (pid.empty() || pid == earlier) continue;
                next = window;
                return true;
            }
            return false;
        })) << "no window \""
            << name << "\" of a process other than " << earlier;
        return next;
    }
    std::string pidOf(const std::string& window) {
        return uitest::firstLine(xvfb.output({"xdotool", "getwindowpid", window}));
    }
    bool visible(const std::string& name) {
        return xvfb.run({"xdotool", "search", "--onlyvisible", "--name", name}) == 0;
    }

    void click(const std::string& window, Point at) {
        EXPECT_EQ(xvfb.run({"xdotool", "mousemove", "--window", window, std::to_string(at.x),
                            std::to_string(at.y), "click", "1"}),
                  0);
    }
    // Replaces what a field holds with the text.
    void typeInto(const std::string& window, Point field, const std::string& text) {
        click(window, field);
        EXPECT_EQ(xvfb.run({"xdotool", "key", "ctrl+a", "BackSpace"}), 0);
        if (!text.empty()) {
            EXPECT_EQ(xvfb.run({"xdotool", "type", "--delay", "20", text}), 0);
        }
    }
    void press(const std::string& window, const std::string& key) {
        EXPECT_EQ(xvfb.run({"xdotool", "windowfocus", "--sync", window}), 0);
        EXPECT_EQ(xvfb.run({"xdotool", "key", key}), 0);
    }
    void screenshot(const std::string& name) {
        xvfb.run({"import", "-window", "root", shots + "/" + name + ".png"});
    }

    // A waited-for line of the log, with the screen as it was when it came.
    void expectLogged(const std::string& line, const std::string& shot, std::size_t times = 1) {
        EXPECT_TRUE(eventually([&] { return timesLogged(line) >= times; })) << line;
        screenshot(shot);
    }

    // A machine enrolled machine-wide, with the service installed.
    void installEnrolled() {
        Settings machine;
        machine.server = server.url();
        machine.id = deviceId;
        machine.token = "device-token";
        createDirectories(machineDataDir(), 0700);
        ASSERT_TRUE(saveSettings(machine, SettingsScope::Machine));
        std::string output;
        ASSERT_EQ(servicetest::run({binary, "--install-service"}, {}, &output).code, 0) << output;
    }
    // "--uninstall-gui" with another file system mounted at busy, in a mount namespace of the
    // removal's own: what cannot go. Confirmed; the box that comes next, empty when none came.
    std::string confirmRemovalWithMountAt(const std::string& busy, std::optional<ChildProcess>& removal) {
        fs::create_directories(busy);
        removal = start({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                         "mount -t tmpfs busy \"$0\" && exec \"$1\" --uninstall-gui", busy, binary},
                        false);
        if (!removal) return {};
        const std::string confirm = windowNamed("移除 Palvane");
        const std::string confirmer = confirm.empty() ? std::string() : pidOf(confirm);
        EXPECT_FALSE(confirmer.empty()) << "no question";
        if (confirmer.empty()) return {};
        press(confirm, "alt+y");
        return nextWindowNamed("移除 Palvane", confirmer);
    }

    TempEnv env;
    const char* binary = nullptr;
    testsupport::Xvfb xvfb;
    std::unique_ptr<servicetest::Supervisor> supervisor;
    testsupport::WsTestServer server;
    std::string shots;
    std::mutex mutex;
    bool holdReplies = false;
    std::pair<std::string, int> held;
};

TEST_F(InstallWindow, TheFormChecksItsFieldsPairsAndLeavesARunningService) {
    auto form = start({"--install-gui", "--server", server.url()});
    ASSERT_TRUE(form);
    const std::string window = windowNamed("Palvane - 安裝");
    ASSERT_FALSE(window.empty());
    screenshot("opened");

    click(window, installButton);
    expectLogged("[install] the form asks for the pairing code", "no-code");
    typeInto(window, serverField, " \t");
    typeInto(window, codeField, pairingCode);
    click(window, installButton);
    expectLogged("[install] the form asks for the server", "no-server");

    typeInto(window, serverField, server.url());
    typeInto(window, codeField, "000000");
    click(window, installButton);
    expectLogged("[install] the form shows the failure", "refused");
    EXPECT_TRUE(logged("[install] pairing failed: 配對碼錯誤"));
    EXPECT_FALSE(isServiceInstalled());

    // Letters do not go into the code field; Enter presses install.
    typeInto(window, codeField, "12x3456");
    typeInto(window, nameField, "office-pc");
    click(window, consentBox);
    EXPECT_EQ(xvfb.run({"xdotool", "key", "Return"}), 0);
    expectLogged("[install] the form shows the success", "paired");
    EXPECT_TRUE(logged("[install] installed as office-pc"));
    EXPECT_EQ(queryService(), ServiceState::Running);
    Settings machine;
    ASSERT_TRUE(loadSettings(machine, SettingsScope::Machine));
    EXPECT_EQ(machine.server, normalizeServerUrl(server.url()));
    EXPECT_EQ(machine.id, deviceId);
    EXPECT_EQ(machine.token, "device-token");
    EXPECT_EQ(machine.name, "office-pc");
    EXPECT_TRUE(machine.askConsent);
    EXPECT_EQ(TempEnv::modeOf(machineDataDir()), 0700u);
    // The service's agent signs in with the new enrolment.
    EXPECT_TRUE(server.waitForJson(
        [](const json& m) { return m.value("type", "") == "register" && m.value("id", "") == deviceId; },
        60s));

    // After the success the install button closes the form, and the run counts as done.
    click(window, installButton);
    EXPECT_EQ(form->wait().code, 0);
}

// Already enrolled on this server, machine-wide or only for the user: no code, no exchange with the
// server, and the enrolment with its terminal switches goes into the machine-wide settings. The
// consent box shows the machine's switch either way.
TEST_F(InstallWindow, AnEnrolmentOnTheSameServerIsKeptWithoutACode) {
    const struct {
        SettingsScope scope;
        const char* token;
        bool askConsentAfter;
    } cases[] = {{SettingsScope::Machine, "kept-machine-token", true},
                 {SettingsScope::User, "kept-user-token", false}};
    std::size_t round = 0;
    for (const auto& c : cases) {
        ++round;
        Settings before;
        before.server = normalizeServerUrl(server.url());
        before.id = deviceId;
        before.token = c.token;
        before.name = "office-pc";
        before.askConsent = true;
        before.allowTerminal = false;
        createDirectories(machineDataDir(), 0700);
        ASSERT_TRUE(saveSettings(before, c.scope));
        auto form = start({"--install-gui", "--server", server.url()});
        ASSERT_TRUE(form);
        const std::string window = windowNamed("Palvane - 安裝");
        ASSERT_FALSE(window.empty());
        screenshot("enrolled-" + std::to_string(round));
        // The focus is on the install button.
        press(window, "Return");
        EXPECT_TRUE(eventually([&] { return timesLogged("[install] the form shows the success") == round; }));
        EXPECT_EQ(timesLogged("[install] installing with the kept enrolment"), round);
        EXPECT_EQ(timesLogged("[install] installed as office-pc"), round);
        EXPECT_EQ(queryService(), ServiceState::Running);
        EXPECT_TRUE(server.waitForJson(
            [&](const json& m) {
                return m.value("type", "") == "register" && m.value("token", "") == c.token;
            },
            60s));
        screenshot("installed-" + std::to_string(round));
        for (const auto& message : server.messages())
            EXPECT_EQ(message.data.find("\"enroll\""), std::string::npos) << message.data;
        Settings after;
        ASSERT_TRUE(loadSettings(after, SettingsScope::Machine));
        EXPECT_EQ(after.id, deviceId);
        EXPECT_EQ(after.token, c.token);
        EXPECT_EQ(after.askConsent, c.askConsentAfter);
        EXPECT_FALSE(after.allowTerminal);
        press(window, "Return"); // now the close button
        EXPECT_EQ(form->wait().code, 0);

        std::string output;
        ASSERT_EQ(servicetest::run({binary, "--uninstall-service"}, {}, &output).code, 0) << output;
        deleteSettingsFile(SettingsScope::Machine);
        deleteSettingsFile(SettingsScope::User);
        ASSERT_TRUE(eventually([&] { return !visible("Palvane - 安裝"); }));
    }
}

TEST_F(InstallWindow, ClosingTheFormDuringTheInstallWaitsForIt) {
    holdReplies = true;
    auto form = start({"--install-gui", "--server", server.url()});
    ASSERT_TRUE(form);
    const std::string window = windowNamed("Palvane - 安裝");
    ASSERT_FALSE(window.empty());
    typeInto(window, codeField, pairingCode);
    click(window, installButton);
    ASSERT_TRUE(server.waitForType("enroll", 20s));
    ASSERT_TRUE(uitest::closeLikeAWindowManager(xvfb.display(), std::stoul(window)));
    ASSERT_TRUE(eventually([&] { return !visible("Palvane - 安裝"); }));
    EXPECT_TRUE(logged("[install] the form was closed during the install: waiting for it"));
    // The form is gone, the install still under way.
    EXPECT_FALSE(form->waitFor(std::chrono::milliseconds(0)));
    ASSERT_TRUE(releaseHeldReply());
    EXPECT_EQ(form->wait().code, 1);
    EXPECT_TRUE(logged("[install] installed as "));
    EXPECT_FALSE(logged("[install] the form shows"));
    EXPECT_EQ(queryService(), ServiceState::Running);
    Settings machine;
    ASSERT_TRUE(loadSettings(machine, SettingsScope::Machine));
    EXPECT_EQ(machine.id, deviceId);
}

TEST_F(InstallWindow, WithoutTheAdministratorTheFormIsRefused) {
    ASSERT_TRUE(testuser::ensure());
    const std::string program = testuser::reachableCopy(binary);
    // As the account on this display, which lets anyone in; the private root is closed to it.
    SpawnRequest request;
    request.argv = {"/usr/bin/setpriv",
                    "--reuid",
                    testuser::name,
                    "--regid",
                    testuser::name,
                    "--init-groups",
                    "--reset-env",
                    "/usr/bin/env",
                    "DISPLAY=" + xvfb.display(),
                    "TOVREX_ROOT=" + rootPrefix(),
                    program,
                    "--install-gui"};
    request.environment = servicetest::environmentWith();
    std::string error;
    auto refused = spawnProcess(request, error);
    ASSERT_TRUE(refused) << error;
    const std::string box = windowNamed("Palvane");
    ASSERT_FALSE(box.empty());
    screenshot("not-elevated");
    press(box, "Return");
    EXPECT_EQ(refused->wait().code, 1);
    EXPECT_FALSE(visible("Palvane"));
}

// Started without the administrator, the removal asks pkexec for an elevated copy of itself: a no
// leaves everything as it was and ends with 1.
TEST_F(InstallWindow, RemovalThatIsNotAllowedToElevateEndsWithOne) {
    const std::string why = polkitsandbox::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string program = testuser::reachableCopy(binary);
    const auto run = polkitsandbox::run(false, {program, "--uninstall-gui"});
    EXPECT_EQ(run.status.code, 1) << run.output;
}

TEST_F(InstallWindow, RemovalAsksFirstAndTakesOnlyTheProgramsFolders) {
    Settings machine;
    machine.server = server.url();
    machine.id = deviceId;
    machine.token = "device-token";
    machine.name = "office-pc";
    createDirectories(machineDataDir(), 0700);
    ASSERT_TRUE(saveSettings(machine, SettingsScope::Machine));
    ASSERT_TRUE(fs::exists(machineKeyDir()));
    std::string output;
    ASSERT_EQ(servicetest::run({binary, "--install-service"}, {}, &output).code, 0) << output;
    const std::string installFolder = fs::path(installTargetPath()).parent_path();
    const std::string sibling = fs::path(installFolder).parent_path() / "another-product";
    TempEnv::writeFile(sibling + "/file", "not ours");
    // A link in our folder to something of someone else's: the link goes, not what it points to.
    TempEnv::writeFile(env.path("elsewhere/precious"), "keep");
    fs::create_symlink(env.path("elsewhere"), installFolder + "/link");

    // No is the default answer.
    auto declined = start({"--uninstall-gui"});
    ASSERT_TRUE(declined);
    const std::string question = windowNamed("移除 Palvane");
    ASSERT_FALSE(question.empty());
    screenshot("question");
    press(question, "Return");
    EXPECT_EQ(declined->wait().code, 1);
    EXPECT_TRUE(isServiceInstalled());
    EXPECT_TRUE(fs::exists(installTargetPath()));
    // The X server lets the ended program's box go in its own time; the next one must not be mistaken for it.
    ASSERT_TRUE(eventually([&] { return !visible("移除 Palvane"); }));

    auto removal = start({"--uninstall-gui"});
    ASSERT_TRUE(removal);
    const std::string confirm = windowNamed("移除 Palvane");
    ASSERT_FALSE(confirm.empty());
    const std::string confirmer = pidOf(confirm);
    ASSERT_FALSE(confirmer.empty());
    press(confirm, "alt+y");
    const std::string done = nextWindowNamed("移除 Palvane", confirmer);
    ASSERT_FALSE(done.empty());
    screenshot("removed");
    EXPECT_FALSE(isServiceInstalled());
    // The folders stay until the box is closed.
    EXPECT_TRUE(fs::exists(installFolder));
    press(done, "Return");
    EXPECT_EQ(removal->wait().code, 0);

    EXPECT_FALSE(fs::exists(fs::symlink_status(installFolder)));
    EXPECT_FALSE(fs::exists(machineDataDir()));
    EXPECT_FALSE(fs::exists(machineKeyDir())); // what it protected is gone
    EXPECT_FALSE(fs::exists(fs::path(machineDataDir()).parent_path())); // nothing else was in it
    EXPECT_EQ(TempEnv::readFile(sibling + "/file"), "not ours");        // so its parent stays
    EXPECT_EQ(TempEnv::readFile(env.path("elsewhere/precious")), "keep");
    EXPECT_TRUE(fs::exists(rootPrefix() + "/var/lib"));
}

// Part of the data folder cannot go: the machine key stays with what it protects.
TEST_F(InstallWindow, TheMachineKeyStaysWhileTheDataFolderDoes) {
    if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
    installEnrolled();
    const std::string busy = machineDataDir() + "/busy";
    std::optional<ChildProcess> removal;
    const std::string done = confirmRemovalWithMountAt(busy, removal);
    ASSERT_FALSE(done.empty());
    press(done, "Return");
    EXPECT_EQ(removal->wait().code, 0);
    EXPECT_FALSE(isServiceInstalled());
    EXPECT_TRUE(logged("[install] could not remove everything in " + machineDataDir()));
    EXPECT_TRUE(fs::exists(busy));
    EXPECT_TRUE(fs::exists(machineKeyDir() + "/machine.key"));
}

// A service that cannot be removed: the box names the failure, the run ends with 1 and the folders
// stay.
TEST_F(InstallWindow, AServiceThatCannotBeRemovedKeepsTheFolders) {
    if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
    installEnrolled();
    std::optional<ChildProcess> removal;
    const std::string failure = confirmRemovalWithMountAt(runitServiceDir() + "/busy", removal);
    ASSERT_FALSE(failure.empty());
    screenshot("not-removed");
    EXPECT_TRUE(logged("[install] the service could not be removed: DeleteService (Windows error 32)"));
    press(failure, "Return");
    EXPECT_EQ(removal->wait().code, 1);
    EXPECT_TRUE(fs::exists(installTargetPath()));
    EXPECT_TRUE(fs::exists(settingsPath(SettingsScope::Machine)));
    EXPECT_TRUE(fs::exists(machineKeyDir()));
}

} // namespace
