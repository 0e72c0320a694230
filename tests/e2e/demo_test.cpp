// scripts/demo as root, with the programs already built: its desktop belongs to an unprivileged
// account, the chat window comes up there when a viewer joins, and an upload lands in that account's
// desktop folder. The demo's viewer is the rig's headless Chromium, inside a private network namespace.
#include "e2e/rig_client.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a command printed (its standard output), run through the shell with display set.
std::string output(const std::string& display, const std::string& command) {
    std::string text;
    FILE* pipe = popen(("DISPLAY=" + display + " " + command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return text;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    pclose(pipe);
    return text;
}

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
};

class Demo : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("TOVREX_IN_NETNS")) GTEST_SKIP() << "browser tests run inside tests/e2e/netns-run";
        if (geteuid() != 0) GTEST_SKIP() << "the demo as root";
        char pattern[] = "/tmp/tovrex-demo-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        base = pattern;
        const std::string build = fs::path(std::getenv("TOVREX_BINARY")).parent_path();
        const std::string script = e2e::Rig::sourceDir() + "/scripts/demo";
        std::vector<std::string> args = {script, "--no-build", "--build", build};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // As a root shell without sudo would start it: no SUDO_USER, so the demo uses its own account.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("SUDO_", 0) != 0) env.push_back(*e);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (base + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        ASSERT_EQ(posix_spawn(&demo, script.c_str(), &actions, &attr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);

        // The address, the password and the screen, once the host has registered.
        const std::regex open(R"(Open   (http://127\.0\.0\.1:[0-9]+/\?id=[0-9]+))"), pw(R"(Password ([0-9]+))"),
            screen(R"(virtual screen on (:[0-9]+) for ([a-z0-9-]+))");
        std::smatch a, b, c;
        std::string out;
        const bool started = e2e::waitUntil(
            [&] {
                out = readAll(base + "/out");
                return std::regex_search(out, a, open) && std::regex_search(out, b, pw) &&
                       std::regex_search(out, c, screen);
            },
            60s);
        ASSERT_TRUE(started) << "the demo did not start:\n" << out;
        url = a[1].str() + "&password=" + b[1].str();
        display = c[1];
        account = c[2];
    }

    void TearDown() override {
        if (demo > 0) {
            kill(-demo, SIGTERM);
            int status = 0;
            bool reaped = e2e::waitUntil([&] { return waitpid(demo, &status, WNOHANG) == demo; }, 20s);
            if (!reaped) {
                kill(-demo, SIGKILL);
                waitpid(demo, &status, 0);
            }
            EXPECT_TRUE(reaped) << "the demo did not end on SIGTERM";
        }
        std::error_code ec;
        if (!base.empty()) fs::remove_all(base, ec);
    }

    // The first visible window whose name matches, once there is one.
    std::string window(const std::string& option, const std::string& pattern) {
        std::string id;
        e2e::waitUntil(
            [&] {
                id = output(display, "xdotool search --onlyvisible " + option + " '" + pattern + "'");
                id = id.substr(0, id.find('\n'));
                return !id.empty();
            },
            30s);
        return id;
    }
    Box geometry(const std::string& id) {
        Box box;
        const std::string text = output(display, "xdotool getwindowgeometry --shell " + id);
        std::smatch m;
        if (std::regex_search(text, m, std::regex(R"(X=(-?\d+)\nY=(-?\d+)\nWIDTH=(\d+)\nHEIGHT=(\d+))")))
            box = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
        return box;
    }

    pid_t demo = -1;
    std::string base, url, display, account;
};

} // namespace

TEST_F(Demo, AsRootTheChatWindowAndUploadsAreTheDesktopAccounts) {
    const auto user = userAccount(account);
    ASSERT_TRUE(user) << account;
    EXPECT_NE(user->uid, 0u);

    // A window manager, and the demo's programs side by side on the 1280x720 screen.
    EXPECT_NE(output(display, "xprop -root _NET_SUPPORTING_WM_CHECK").find("window id"), std::string::npos)
        << "no window manager";
    EXPECT_NE(output(display, "xrandr --current").find("current 1280 x 720"), std::string::npos)
        << output(display, "xrandr --current");
    std::vector<Box> boxes;
    for (const char* program : {"xcalc", "xclock", "xeyes"}) {
        const std::string id = window("--class", program);
        ASSERT_FALSE(id.empty()) << program << " is not shown; windows:\n"
                                 << output(display, "xdotool search --name .") << "demo:\n"
                                 << readAll(base + "/out");
        boxes.push_back(geometry(id));
        const Box& b = boxes.back();
        EXPECT_TRUE(b.w > 0 && b.x >= 0 && b.y >= 0 && b.x + b.w <= 1280 && b.y + b.h <= 720)
            << program << " at " << b.x << "," << b.y << " " << b.w << "x" << b.h;
    }

    e2e::Rig rig(true);
    const json opened = rig.post("/control/browser/open", {{"url", url + "&autojoin=1&answer=0"}});
    ASSERT_TRUE(opened.contains("page")) << opened.dump();
    const int page = opened["page"];

    const std::string chat = window("--name", "Palvane - 遠端連線中");
    ASSERT_FALSE(chat.empty()) << "no chat window on " << display << ":\n" << readAll(base + "/out");
    const std::string pid = output(display, "xdotool getwindowpid " + chat);
    struct stat info {};
    ASSERT_EQ(stat(("/proc/" + pid.substr(0, pid.find('\n'))).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, user->uid) << "the chat window is not the desktop account's";
    // Nothing hides another, the chat window included.
    boxes.push_back(geometry(chat));
    for (std::size_t i = 0; i < boxes.size(); ++i)
        for (std::size_t j = i + 1; j < boxes.size(); ++j) {
            const Box &p = boxes[i], &q = boxes[j];
            EXPECT_TRUE(p.x + p.w <= q.x || q.x + q.w <= p.x || p.y + p.h <= q.y || q.y + q.h <= p.y)
                << "windows " << i << " and " << j << " overlap";
        }

    const std::string name = "demo-upload-" + std::to_string(getpid()) + ".txt";
    rig.act(page, {{"do", "pick"}, {"selector", "#filePick"}, {"files", {{{"name", name}, {"base64", "ZGVtbyBieXRlcw=="}}}}});
    std::string shown;
    e2e::waitUntil(
        [&] {
            const json t = rig.eval(page, "document.getElementById('fileTransfers').textContent");
            shown = t.is_string() ? t.get<std::string>() : "";
            return shown.find("stored as") != std::string::npos || shown.find("找不到") != std::string::npos;
        },
        30s);
    const std::string stored = user->home + "/Desktop/遠端傳來的檔案/" + name;
    EXPECT_NE(shown.find("stored as " + stored), std::string::npos) << shown;
    EXPECT_EQ(readAll(stored), "demo bytes");
    ASSERT_EQ(stat(stored.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, user->uid);
    fs::remove(stored);
}
