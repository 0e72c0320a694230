// For service tests: a real runsvdir on the supervised folder of the private root, and small helpers
// for the processes these tests start. Tests using it run as root and as a child subreaper.
#pragma once

#include "platform/process.h"
#include "platform/temp_env.h"
#include "service/control.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace servicetest {

inline std::vector<std::string> environmentWith(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Runs a program; what it writes to stdout and stderr goes to output when given, and input is what
// it reads on stdin (else /dev/null).
inline ExitStatus run(std::vector<std::string> argv, const std::string& folder = {},
                      std::string* output = nullptr, const std::optional<std::string>& input = std::nullopt) {
    SpawnRequest request;
    request.argv = std::move(argv);
    request.environment = environmentWith();
    request.workingDirectory = folder;
    FILE* capture = output ? tmpfile() : nullptr;
    if (capture)
        request.keep = {{fileno(capture), 1}, {fileno(capture), 2}};
    else
        request.keep = {{2, 2}};
    int in[2] = {-1, -1};
    if (input && ::pipe2(in, O_CLOEXEC) == 0) request.keep.push_back({in[0], 0});
    std::string error;
    auto child = spawnProcess(request, error);
    if (in[0] >= 0) {
        ::close(in[0]);
        // Small enough for the pipe's buffer: written whole before the child reads.
        if (child) (void)!::write(in[1], input->data(), input->size());
        ::close(in[1]);
    }
    const ExitStatus status = child ? child->wait() : ExitStatus{};
    if (capture) {
        if (!child) *output += error;
        rewind(capture);
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, capture)) > 0;)
            output->append(buffer, n);
        fclose(capture);
    }
    return status;
}

// Ended, or a zombie nobody has reaped yet.
inline bool gone(pid_t pid) {
    const std::string stat = TempEnv::readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// Polls for a condition the test asserts; false after a limit far above what it needs.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A real runsvdir watching the supervised folder; stopped with "sv exit" on each service it runs,
// then HUP, so that no runsv is left.
class Supervisor {
public:
    explicit Supervisor(const std::string& logPath = {}) {
        std::filesystem::create_directories(supervisedDir());
        SpawnRequest request;
        request.argv = {"/usr/bin/runsvdir", "-P", supervisedDir()};
        request.environment = environmentWith();
        int log = -1;
        if (!logPath.empty()) {
            log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (log >= 0) request.keep = {{log, 1}, {log, 2}};
        }
        std::string error;
        auto child = spawnProcess(request, error);
        if (log >= 0) ::close(log);
        if (child) process = std::move(*child);
    }
    ~Supervisor() {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(supervisedDir(), ec))
            run({"/usr/bin/sv", "exit", entry.path().string()});
        if (process.pid() > 0) {
            ::kill(process.pid(), SIGHUP);
            process.wait();
        }
        // What the supervisor leaves behind comes to us as the subreaper.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    explicit operator bool() const { return process.pid() > 0; }

private:
    ChildProcess process;
};

} // namespace servicetest
