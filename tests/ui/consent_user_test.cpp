// The consent box of a host running as root is shown as the user at the console: on that user's
// display, with that user's X authority, in a process of that user's.
#include "support/test_user.h"
#include "support/xvfb.h"
#include "ui/ui.h"
#include "ui/ui_client.h"
#include "ui_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// An X authority file with one MIT-MAGIC-COOKIE-1 for every display of every host.
void writeXauthority(const std::string& path, const std::string& cookie) {
    auto field = [](const std::string& bytes) {
        return std::string{static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size() & 0xff)} +
               bytes;
    };
    const std::string anyFamily = "\xff\xff";
    std::ofstream(path, std::ios::binary)
        << anyFamily + field("") + field("") + field("MIT-MAGIC-COOKIE-1") + field(cookie);
    chmod(path.c_str(), 0600);
}

// "Uid:" or "Gid:" of a process: real, effective, saved and file system ids.
std::string idsOf(pid_t pid, const std::string& key) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    return {};
}

class ConsentBoxOfAnotherUser : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) return;
        ASSERT_TRUE(testuser::ensure());
        const passwd* user = getpwnam(testuser::name);
        ASSERT_NE(user, nullptr);
        uid = user->pw_uid;
        gid = user->pw_gid;

        char pattern[] = "/tmp/tovrex-consent-user-XXXXXX";
        folder = mkdtemp(pattern);
        chmod(folder.c_str(), 0711);
        std::string cookie(16, '\0');
        std::ifstream("/dev/urandom", std::ios::binary).read(cookie.data(), 16);
        const std::string serverAuth = folder + "/server.xauth";
        userAuth = folder + "/user.xauth";
        writeXauthority(serverAuth, cookie);
        writeXauthority(userAuth, cookie);
        ASSERT_EQ(chown(userAuth.c_str(), uid, gid), 0);

        ASSERT_TRUE(xvfb.start("800x600x24", {"-auth", serverAuth})) << "Xvfb did not start";
        // The server lets in only clients with the cookie.
        setenv("XAUTHORITY", "/dev/null", 1);
        EXPECT_NE(xvfb.run({"xdotool", "getmouselocation"}), 0);
        setenv("XAUTHORITY", serverAuth.c_str(), 1);
        ASSERT_EQ(xvfb.run({"xdotool", "getmouselocation"}), 0);

        // A copy the account can run wherever the build lives.
        const std::string program = folder + "/tovrex";
        std::filesystem::copy_file(UI_PROGRAM, program);
        chmod(program.c_str(), 0755);
        setUiProgram(program);
    }
    static void TearDownTestSuite() {
        xvfb.stop();
        if (!folder.empty()) std::filesystem::remove_all(folder);
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
    }

    // Waits for the box, checks whose process shows it, then answers with the key.
    static void answer(const std::string& key) {
        const std::string window = uitest::firstLine(
            xvfb.output({"xdotool", "search", "--sync", "--onlyvisible", "--name", "遠端連線要求"}));
        ASSERT_FALSE(window.empty());
        const std::string pid = uitest::firstLine(xvfb.output({"xdotool", "getwindowpid", window}));
        ASSERT_FALSE(pid.empty());
        EXPECT_EQ(idsOf(std::stoi(pid), "Uid:"), fourTimes(uid));
        EXPECT_EQ(idsOf(std::stoi(pid), "Gid:"), fourTimes(gid));
        EXPECT_EQ(xvfb.run({"xdotool", "key", key}), 0);
    }
    static std::string fourTimes(unsigned id) {
        const std::string text = "\t" + std::to_string(id);
        return text + text + text + text;
    }

    static inline testsupport::Xvfb xvfb;
    static inline std::string folder;
    static inline std::string userAuth;
    static inline uid_t uid = 0;
    static inline gid_t gid = 0;
};

TEST_F(ConsentBoxOfAnotherUser, ARootHostShowsItAsTheConsoleUser) {
    std::filesystem::create_directories(folder + "/root/run/tovrex");
    std::ofstream(folder + "/root/run/tovrex/console-session")
        << "ID=7\nUSER=" << testuser::name << "\nDISPLAY=" << xvfb.display() << "\nXAUTHORITY=" << userAuth
        << "\n";
    setenv("TOVREX_ROOT", (folder + "/root").c_str(), 1);
    struct Case {
        std::string key;
        int expected;
    } cases[] = {{"alt+y", 1}, {"alt+n", 0}};
    for (const Case& c : cases) {
        auto answered = std::async(std::launch::async, [] { return askConsoleUser("有人想連線？", 20); });
        answer(c.key);
        EXPECT_EQ(answered.get(), c.expected) << c.key;
    }
}

// Only a login screen at the console: nobody to ask, so no box and the answer at once.
TEST_F(ConsentBoxOfAnotherUser, ALoginScreenGetsNoBox) {
    std::filesystem::create_directories(folder + "/root/run/tovrex");
    std::ofstream(folder + "/root/run/tovrex/console-session")
        << "ID=g1\nUSER=" << testuser::name << "\nDISPLAY=" << xvfb.display() << "\nXAUTHORITY=" << userAuth
        << "\nCLASS=greeter\n";
    setenv("TOVREX_ROOT", (folder + "/root").c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(askConsoleUser("有人想連線？", 20), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(xvfb.output({"xdotool", "search", "--name", "遠端連線要求"}), "");
}

// The box is in the user's language and input method, from a process of the user's session: GTK's
// own buttons read 是 and 否.
TEST_F(ConsentBoxOfAnotherUser, TheBoxSpeaksTheUsersLanguage) {
    const std::string probeFolder = folder + "/probe";
    std::filesystem::create_directories(probeFolder);
    chmod(probeFolder.c_str(), 0711);
    const std::string probe = probeFolder + "/ui-labels-probe";
    std::filesystem::copy_file(UI_LABELS_PROBE, probe, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(UI_PROGRAM, probeFolder + "/tovrex",
                               std::filesystem::copy_options::overwrite_existing);
    chmod(probe.c_str(), 0755);
    chmod((probeFolder + "/tovrex").c_str(), 0755);
    const std::string labels = probeFolder + "/box-labels";
    std::ofstream(labels).flush();
    chmod(labels.c_str(), 0666);

    SpawnRequest request;
    request.argv = {"/bin/sleep", "600"};
    request.environment = {"DISPLAY=" + xvfb.display(), "LANG=zh_TW.UTF-8", "XMODIFIERS=@im=none"};
    request.identity = userAccount(testuser::name);
    request.workingDirectory = "/";
    std::string error;
    auto desktop = spawnProcess(request, error);
    ASSERT_TRUE(desktop) << error;
    std::filesystem::create_directories(folder + "/root/run/tovrex");
    std::ofstream(folder + "/root/run/tovrex/console-session")
        << "ID=7\nUSER=" << testuser::name << "\nDISPLAY=" << xvfb.display() << "\nXAUTHORITY=" << userAuth
        << "\nPID=" << desktop->pid() << "\n";
    setenv("TOVREX_ROOT", (folder + "/root").c_str(), 1);
    setUiProgram(probe);
    auto answered = std::async(std::launch::async, [] { return askConsoleUser("有人想連線？", 20); });
    const std::string window = uitest::firstLine(
        xvfb.output({"xdotool", "search", "--sync", "--onlyvisible", "--name", "遠端連線要求"}));
    ASSERT_FALSE(window.empty());
    const std::string pid = uitest::firstLine(xvfb.output({"xdotool", "getwindowpid", window}));
    std::string environ = readFile("/proc/" + pid + "/environ");
    std::replace(environ.begin(), environ.end(), '\0', '\n');
    environ = "\n" + environ;
    EXPECT_NE(environ.find("\nLANG=zh_TW.UTF-8\n"), std::string::npos) << environ;
    EXPECT_NE(environ.find("\nXMODIFIERS=@im=none\n"), std::string::npos) << environ;
    const std::string buttons = readFile(labels); // "是(_Y)" and "否(_N)"
    EXPECT_EQ(buttons.rfind("是", 0), 0u) << buttons;
    EXPECT_NE(buttons.find("\n否"), std::string::npos) << buttons;
    EXPECT_EQ(xvfb.run({"xdotool", "key", "alt+y"}), 0);
    EXPECT_EQ(answered.get(), 1);
    setUiProgram(folder + "/tovrex");
}

// A host that is not root and finds nobody at the console shows the box on its own display.
TEST_F(ConsentBoxOfAnotherUser, AHostThatIsNotRootUsesItsOwnDisplay) {
    std::filesystem::create_directories(folder + "/empty");
    const pid_t host = fork();
    if (host == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(100);
        setenv("TOVREX_ROOT", (folder + "/empty").c_str(), 1);
        setenv("DISPLAY", xvfb.display().c_str(), 1);
        setenv("XAUTHORITY", userAuth.c_str(), 1);
        _exit(askConsoleUser("有人想連線？", 20) + 10);
    }
    ASSERT_GT(host, 0);
    answer("alt+y");
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 11);
}

} // namespace
