// The whole program in its window modes on a private Xvfb, against the rig's signalling server: the
// one-time session from the start to the window's close, and the box for a missing server. A tap
// stands between a copy of tovrex and its window mode (TOVREX_UI_PROGRAM) and keeps what the host tells
// the windows, so the test reads the texts the window was given while the screen shows them.
#include "app/app_test_util.h"
#include "e2e/rig_client.h"
#include "platform/process.h"
#include "support/polkit_sandbox.h"
#include "support/xvfb.h"
#include "ui_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <pwd.h>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string connecting = "正在連到伺服器…";
const std::string waiting = "已上線，等待對方連線";
const std::string connected = "對方已連線，正在控制這台電腦";
const std::string lost = "與伺服器的連線中斷，3 秒後重新連線…";

class LauncherProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(xvfb.start("1280x1024x24"));
        ASSERT_EQ(xvfb.run({"xdotool", "mousemove", "0", "0"}), 0);
    }
    static void TearDownTestSuite() { xvfb.stop(); }

    void SetUp() override {
        apptest::writeFile(home.path("root/run/tovrex/console-session"),
                           "ID=1\nUSER=" + std::string(getpwuid(geteuid())->pw_name) +
                               "\nDISPLAY=" + xvfb.display() + "\n");
        // The host starts the tap for its windows, and the tap the program's window mode beside it.
        bin = home.path("bin");
        std::filesystem::create_directories(bin);
        const auto copy = std::filesystem::copy_options::overwrite_existing;
        std::filesystem::copy_file(apptest::binaryPath(), bin + "/tovrex", copy);
        std::filesystem::copy_file(UI_TAP, bin + "/ui-tap", copy);
    }
    void TearDown() override {
        if (HasFailure() && window) {
            const std::string kept =
                "/tmp/tovrex-launcher-program-failed-" + std::to_string(getpid()) + ".png";
            if (uitest::savePicture(xvfb, window, kept))
                std::fprintf(stderr, "window kept as %s\n", kept.c_str());
        }
    }

    void start(const std::vector<std::string>& arguments) {
        SpawnRequest request;
        request.argv = {bin + "/tovrex"};
        request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "DISPLAY=", 8) != 0) request.environment.emplace_back(*e);
        request.environment.push_back("DISPLAY=" + xvfb.display());
        request.environment.push_back("TOVREX_STUN_HOST=127.0.0.1");
        request.environment.push_back("TOVREX_UI_PROGRAM=" + bin + "/ui-tap");
        std::string error;
        host = spawnProcess(request, error);
        ASSERT_TRUE(host) << error;
    }

    // Every message the host has sent to its windows so far.
    std::vector<json> told() const {
        std::vector<json> out;
        std::istringstream lines(apptest::readFile(bin + "/ui-record"));
        for (std::string line; std::getline(lines, line);) {
            json message = json::parse(line, nullptr, false);
            if (message.is_object() && !message.contains("protocol")) out.push_back(std::move(message));
        }
        return out;
    }
    // The texts the launcher's control was given, in order.
    std::vector<std::string> texts(const std::string& control) const {
        std::vector<std::string> out;
        for (const json& message : told())
            if (message.value("op", "") == "set" && message.value("control", "") == control)
                out.push_back(message.value("text", ""));
        return out;
    }
    bool toldUntil(const std::function<bool()>& condition) const { return e2e::waitUntil(condition, 30s); }
    bool lastTextIs(const std::string& control, const std::string& text) const {
        return toldUntil([&] {
            auto all = texts(control);
            return !all.empty() && all.back() == text;
        });
    }
    unsigned long windowNamed(const std::string& name) const {
        const std::string id =
            uitest::firstLine(xvfb.output({"xdotool", "search", "--sync", "--onlyvisible", "--name", name}));
        return id.empty() ? 0 : std::stoul(id);
    }
    std::vector<int> place(unsigned long of) const { return uitest::windowGeometry(xvfb, of); }
    std::optional<ExitStatus> ended() { return host->waitFor(30s); }

    static inline testsupport::Xvfb xvfb;
    apptest::TempHome home;
    std::string bin;
    std::optional<ChildProcess> host;
    unsigned long window = 0;
};

TEST_F(LauncherProgram, AOneTimeSessionFromTheStartToTheWindowsClose) {
    e2e::Rig rig(false);
    start({"--adhoc-gui", "--server", rig.hostUrl()});
    ASSERT_TRUE(lastTextIs("status", waiting)) << apptest::readFile(bin + "/ui-record");
    window = windowNamed("Palvane - 臨時連線");
    ASSERT_NE(window, 0u);
    EXPECT_EQ(texts("heading"), std::vector<std::string>{"只用這一次"});
    EXPECT_EQ(texts("page"), std::vector<std::string>{"session"});

    // The ID the server registered, in groups of three, and the password.
    const json state = rig.get("/control/state");
    const std::string id = state["host"].is_object() ? state["host"].value("id", "") : "";
    ASSERT_EQ(id.size(), 9u);
    const std::string groups = id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6);
    ASSERT_TRUE(lastTextIs("id", groups));
    const std::string password = texts("password").back();
    EXPECT_TRUE(std::regex_match(password, std::regex("[1-9][0-9]{5}"))) << password;
    EXPECT_EQ(texts("id").front(), "…"); // shown before the registration came

    // The copy button: the clipboard's text, then its label back after a while.
    const auto at = place(window);
    ASSERT_EQ(xvfb.run({"xdotool", "mousemove", "--sync", std::to_string(at[0] + 216 + 56),
                        std::to_string(at[1] + 276 + 16), "click", "1"}),
              0);
    ASSERT_TRUE(lastTextIs("copy", "✓ 已複製"));
    EXPECT_EQ(xvfb.output({"xclip", "-selection", "clipboard", "-o"}),
              "ID：" + groups + "\r\n密碼：" + password);
    ASSERT_TRUE(lastTextIs("copy", "📋 複製"));

    // A viewer joins with what the window shows; the person at the computer lets it in.
    {
        e2e::TestSocket viewer(rig.signalPort(), "/viewer");
        ASSERT_TRUE(viewer.sendJson({{"type", "join"}, {"id", id}, {"password", password}}));
        const unsigned long box = windowNamed("遠端連線要求");
        ASSERT_NE(box, 0u);
        ASSERT_EQ(xvfb.run({"xdotool", "windowfocus", "--sync", std::to_string(box), "key", "alt+y"}), 0);
        ASSERT_TRUE(lastTextIs("status", connected));
    }
    ASSERT_TRUE(lastTextIs("status", waiting)); // the viewer went

    // The server drops the host: the line says so until the host is back.
    ASSERT_TRUE(rig.post("/control/drop-host").value("ok", false));
    ASSERT_TRUE(toldUntil([&] {
        auto all = texts("status");
        return all.size() >= 2 && all[all.size() - 2] == lost && all.back() == waiting;
    }));
    // Each news refreshes the whole line; the same text twice running is one change of it.
    std::vector<std::string> changes = texts("status");
    changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
    EXPECT_EQ(changes, (std::vector<std::string>{connecting, waiting, connected, waiting, lost, waiting}));
    ASSERT_TRUE(e2e::waitUntil([&] { return !rig.get("/control/state")["host"].is_null(); }, 30s));

    // Closing the window ends the process, and with it the host's socket.
    ASSERT_TRUE(uitest::closeLikeAWindowManager(xvfb.display(), window));
    const auto status = ended();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    EXPECT_TRUE(e2e::waitUntil([&] { return rig.get("/control/state")["host"].is_null(); }, 30s));

    // The log is a file: it has the ID, never the password.
    const std::string log = apptest::readFile(home.path("run/vemka/tovrex-gui.log"));
    EXPECT_NE(log.find("ID:       " + id), std::string::npos) << log;
    EXPECT_EQ(log.find(password), std::string::npos) << log;
}

TEST_F(LauncherProgram, WithoutAServerTheBoxAsksForOneAndTheLauncherStays) {
    start({"--adhoc-gui"});
    ASSERT_TRUE(toldUntil([&] {
        for (const json& message : told())
            if (message.value("kind", "") == "message") return true;
        return false;
    }));
    json box;
    for (const json& message : told())
        if (message.value("kind", "") == "message") box = message;
    EXPECT_EQ(box["title"], "Palvane");
    EXPECT_EQ(box["text"], "請輸入伺服器網址（例如 remote.example.com）。");
    EXPECT_EQ(box["owner"], 1);

    // Of the two windows called Palvane, the launcher is the one of its fixed size.
    unsigned long boxWindow = 0;
    ASSERT_TRUE(e2e::waitUntil(
        [&] {
            std::istringstream ids(
                xvfb.output({"xdotool", "search", "--onlyvisible", "--name", "^Palvane$"}));
            for (std::string id; std::getline(ids, id);) {
                const auto at = place(std::stoul(id));
                (at[2] == 460 && at[3] == 324 ? window : boxWindow) = std::stoul(id);
            }
            return boxWindow && window;
        },
        30s));
    ASSERT_EQ(xvfb.run({"xdotool", "windowfocus", "--sync", std::to_string(boxWindow), "key", "Return"}), 0);
    ASSERT_TRUE(lastTextIs("focus", "server"));
    EXPECT_TRUE(texts("page").empty()); // still the launcher
    ASSERT_TRUE(uitest::closeLikeAWindowManager(xvfb.display(), window));
    const auto status = ended();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

TEST_F(LauncherProgram, TheLauncherShowsTheServerWithoutItsSecureScheme) {
    start({"--gui", "--server", "remote.example.com:8443"});
    ASSERT_TRUE(toldUntil([&] { return !told().empty(); }));
    const json show = told().front();
    EXPECT_EQ(show["kind"], "launcher");
    EXPECT_EQ(show["title"], "Palvane");
    EXPECT_EQ(show["server"], "remote.example.com:8443");
    EXPECT_EQ(show["page"], "launcher");
    EXPECT_EQ(show["removeShown"], false);
    EXPECT_EQ(show["install"], "安裝到這台電腦\n開機自動上線，加入你的帳號（需要系統管理員同意）。");
    window = windowNamed("^Palvane$");
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(uitest::closeLikeAWindowManager(xvfb.display(), window));
    const auto status = ended();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

// The temporary session's restart as the administrator, through pkexec with a polkit of the test's
// own: a no leaves the window as it was; a yes hands the session to the elevated copy and ends this one.
TEST_F(LauncherProgram, TheRestartAsAdministratorClosesOnlyOnceTheElevatedCopyRuns) {
    const std::string why = polkitsandbox::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    // The test account runs the programs and, as the console user, the windows: it must reach them.
    std::filesystem::permissions(home.base, std::filesystem::perms(0711));
    std::filesystem::permissions(bin, std::filesystem::perms(0711));
    apptest::writeFile(bin + "/ui-record", "");
    std::filesystem::permissions(bin + "/ui-record", std::filesystem::perms(0666));
    const std::string session = home.path("console-session");
    apptest::writeFile(session,
                       std::string("ID=1\nUSER=") + testuser::name + "\nDISPLAY=" + xvfb.display() + "\n");
    e2e::Rig rig(false);

    auto launchers = [&] {
        std::vector<json> shown;
        for (const json& message : told())
            if (message.value("kind", "") == "launcher") shown.push_back(message);
        return shown;
    };
    // Whatever a failed step leaves running of our copy (the elevated one too) ends with the step.
    struct Leftovers {
        std::string program;
        ~Leftovers() {
            for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
                std::error_code error;
                const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
                if (!error && exe == program) kill(std::atoi(entry.path().filename().c_str()), SIGKILL);
            }
        }
    };
    for (bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "yes" : "no");
        apptest::writeFile(bin + "/ui-record", ""); // what the last run's windows were told is over
        const std::size_t before = 0;
        auto run = std::async(std::launch::async, [&] {
            return polkitsandbox::run(allow,
                                      // A desktop session's locale: the window titles are UTF-8.
                                      {"/usr/bin/env", "DISPLAY=" + xvfb.display(), "LANG=C.UTF-8",
                                       "TOVREX_STUN_HOST=127.0.0.1", "TOVREX_UI_PROGRAM=" + bin + "/ui-tap",
                                       bin + "/tovrex", "--adhoc-gui", "--server", rig.hostUrl()},
                                      session);
        });
        const Leftovers leftovers{bin + "/tovrex"}; // goes before the run is waited for
        ASSERT_TRUE(toldUntil([&] { return launchers().size() == before + 1; }));
        EXPECT_EQ(launchers().back()["elevateShown"], true);
        ASSERT_TRUE(
            toldUntil([&] { return texts("status").size() >= 2 && texts("status").back() == waiting; }));
        window = windowNamed("Palvane - 臨時連線");
        ASSERT_NE(window, 0u);
        const auto at = place(window);
        auto press = [&](int x, int y) {
            ASSERT_EQ(xvfb.run({"xdotool", "mousemove", "--sync", std::to_string(at[0] + x),
                                std::to_string(at[1] + y), "click", "1"}),
                      0);
        };
        // The process that draws this window; the elevated copy's is another (its window id may be the same).
        const std::string firstOwner =
            uitest::firstLine(xvfb.output({"xdotool", "getwindowpid", std::to_string(window)}));
        ASSERT_FALSE(firstOwner.empty());
        press(24 + 92, 276 + 16); // the restart
        if (!allow) {
            // Clicks are taken in turn: once the copy after it is answered, the refusal has been.
            const std::size_t copies = texts("copy").size();
            press(216 + 56, 276 + 16);
            ASSERT_TRUE(toldUntil([&] { return texts("copy").size() > copies; }));
            EXPECT_EQ(launchers().size(), before + 1); // nothing elevated came up
            ASSERT_TRUE(uitest::closeLikeAWindowManager(xvfb.display(), window));
            ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
            EXPECT_EQ(run.get().status.code, 0);
            continue;
        }
        // This one ends with 0 once the elevated copy runs; that copy shows the session without the button.
        // pkexec hands the copy no environment, so its windows come without the tap: they are looked at.
        ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
        const auto ended = run.get();
        EXPECT_EQ(ended.status.code, 0) << ended.output;
        // The elevated copy registers on its own with the same server; closing its window ends it too.
        ASSERT_TRUE(e2e::waitUntil([&] { return !rig.get("/control/state")["host"].is_null(); }, 30s));
        // The first one's window went with it: the one there now is the elevated copy's.
        ASSERT_TRUE(e2e::waitUntil(
            [&] {
                window = windowNamed("Palvane - 臨時連線");
                return window != 0 &&
                       uitest::firstLine(xvfb.output({"xdotool", "getwindowpid", std::to_string(window)})) !=
                           firstOwner;
            },
            30s));
        // Where the restart button was, the window's background alone.
        const uitest::Picture shown = uitest::pictureOf(xvfb, window);
        ASSERT_FALSE(shown.empty());
        const int x = 24, y = 276, w = 184, h = 32;
        const std::size_t corner = (static_cast<std::size_t>(y) * shown.width + x) * 3;
        const uitest::Colour background{shown.rgb[corner], shown.rgb[corner + 1], shown.rgb[corner + 2]};
        EXPECT_EQ(shown.count(x, y, w, h, background, 2), w * h);
        ASSERT_TRUE(uitest::closeLikeAWindowManager(xvfb.display(), window));
        EXPECT_TRUE(e2e::waitUntil([&] { return rig.get("/control/state")["host"].is_null(); }, 30s));
    }
}

} // namespace
