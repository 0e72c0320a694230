// The tovrex program itself, as a user runs it: "--adhoc --server ws://127.0.0.1:PORT".
#include "support/ws_test_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

// The program with its standard output collected, ended when the test ends.
class HostProcess {
public:
    explicit HostProcess(const std::vector<std::string>& arguments) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> args = {std::getenv("TOVREX_BINARY") ? std::getenv("TOVREX_BINARY")
                                                                      : "tovrex"};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        setenv("TOVREX_STUN_HOST", "127.0.0.1", 1);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        reader = std::thread([this, fd = out[0]] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) {
                std::lock_guard lock(mutex);
                output.append(buffer, static_cast<std::size_t>(n));
            }
            close(fd);
        });
    }
    ~HostProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (reader.joinable()) reader.join();
    }
    std::string text() {
        std::lock_guard lock(mutex);
        return output;
    }
    bool waitForText(const std::string& part, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (text().find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    bool running() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

private:
    pid_t pid = -1;
    std::thread reader;
    std::mutex mutex;
    std::string output;
};

TEST(HostProgram, RegistersAdmitsAndSurvivesBadInput) {
    testsupport::WsTestServer server;
    HostProcess host({"--adhoc", "--server", server.url(), "--id", "987654321", "--password", "246810"});
    auto registered = server.waitForType("register", 15s);
    ASSERT_TRUE(registered.has_value()) << host.text();
    EXPECT_EQ(registered->dump(), R"({"id":"987654321","role":"host","type":"register"})");
    server.sendJson({{"type", "registered"}});
    EXPECT_TRUE(host.waitForText("   ID:       987654321\n   密碼:     246810\n", 5s)) << host.text();

    for (const char* bad :
         {"not json", "[]", R"({"type":"join","from":3})", R"({"type":"vmsg","from":"v1","data":1e300})",
          R"({"type":"input","from":"v1","data":{"t":"mm","x":1e300}})"})
        server.sendText(bad);
    server.sendBinary(std::vector<uint8_t>{200, 1});
    server.sendJson({{"type", "join"}, {"from", "v1"}, {"password", "246810"}, {"forceRelay", true}});
    auto start = server.waitForType("relay-start", 5s);
    ASSERT_TRUE(start.has_value()) << host.text();
    EXPECT_EQ(start->dump(), R"({"to":"v1","type":"relay-start"})");
    EXPECT_TRUE(host.waitForText("[signal] viewer v1 joined, using WebSocket relay", 5s)) << host.text();
    server.sendJson({{"type", "leave"}, {"from", "v1"}});
    EXPECT_TRUE(host.waitForText("[session] closed (viewer v1)", 5s)) << host.text();
    EXPECT_TRUE(host.running());
    EXPECT_EQ(server.connectionCount(), 1);
}

} // namespace
