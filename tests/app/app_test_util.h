// Helpers for the app tests: a private root with its own HOME and XDG folders, and child processes
// (the program itself, or a forked body) with their standard input, output and error on pipes.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <map>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace apptest {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// TOVREX_ROOT, HOME and the XDG folders inside one fresh temp folder, set in this process (and so
// inherited by children) for the life of the object.
class TempHome {
public:
    TempHome() {
        char pattern[] = "/tmp/tovrex-app-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        base = made ? made : "/nonexistent";
        std::filesystem::create_directories(base + "/root");
        std::filesystem::create_directories(base + "/home/.local/share");
        std::filesystem::create_directories(base + "/run");
        ::chmod((base + "/run").c_str(), 0700);
        set("TOVREX_ROOT", base + "/root");
        set("HOME", base + "/home");
        set("XDG_DATA_HOME", base + "/home/.local/share");
        set("XDG_CONFIG_HOME", base + "/home/.config");
        set("XDG_CACHE_HOME", base + "/home/.cache");
        set("XDG_RUNTIME_DIR", base + "/run");
        set("SUDO_UID", std::nullopt);
        set("PKEXEC_UID", std::nullopt);
        set("TOVREX_SERVICE_CONTEXT", std::nullopt);
        set("XDG_SESSION_ID", std::nullopt);
    }
    ~TempHome() {
        for (auto& [name, value] : saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::string path(const std::string& relative) const { return base + "/" + relative; }
    std::string userSettings() const { return base + "/home/.local/share/vemka/host.json"; }
    std::string machineSettings() const { return base + "/root/var/lib/vemka/host/host.json"; }

    std::string base;

private:
    std::map<std::string, std::optional<std::string>> saved;
};

struct ChildResult {
    int status = -1; // exit code; -1 when killed or timed out
    std::string out; // standard output and standard error, in order
    bool timedOut = false;
};

// Runs body in a forked child in a new session (no controlling terminal), with input on its
// standard input; its exit code is body's result.
inline ChildResult runChild(const std::function<int()>& body, const std::string& input = {},
                            int timeoutMs = 20000) {
    int in[2], out[2];
    ChildResult result;
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return result;
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::close(in[1]); // else the child's own copy keeps its input open
        ::close(out[0]);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        int code = 127;
        try {
            code = body();
        } catch (...) {
        }
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    int waited = 0;
    char buffer[4096];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        const int r = ::poll(&p, 1, 100);
        if (r > 0) {
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            result.out.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        waited += 100;
        if (waited >= timeoutMs) {
            result.timedOut = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string binaryPath() {
    const char* path = std::getenv("TOVREX_BINARY");
    return path ? path : "";
}

// In a child: becomes the program with these arguments; 126 when it cannot.
inline int execProgram(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return 126;
}

// The program with these arguments, in a child as runChild makes it.
inline ChildResult runProgram(const std::vector<std::string>& args, const std::string& input = {},
                              const std::string& program = binaryPath()) {
    return runChild([&]() { return execProgram(program, args); }, input);
}

// The program as an account without elevation: "nobody" when the tests run as root, else as they are.
// The private root's home becomes that account's. Exit code 126 when the program cannot be run.
inline ChildResult runProgramUnprivileged(TempHome& home, const std::vector<std::string>& args,
                                          const std::string& input = {}) {
    const std::string program = binaryPath();
    const bool root = ::geteuid() == 0;
    if (root) {
        ::chmod(home.base.c_str(), 0755);
        for (const char* sub : {"home", "run"}) {
            const std::string top = home.path(sub);
            (void)!::chown(top.c_str(), 65534, 65534);
            for (auto& entry : std::filesystem::recursive_directory_iterator(top))
                (void)!::lchown(entry.path().c_str(), 65534, 65534);
        }
    }
    return runChild(
        [&]() {
            if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                         ::setresuid(65534, 65534, 65534) != 0))
                return 126;
            return execProgram(program, args);
        },
        input);
}

// A child on a pseudo terminal of its own: the terminal side of the console code.
struct Pty {
    int master = -1;
    pid_t pid = -1;
    std::string seen;

    // Reads until text appears in the output (or 10 s pass).
    bool waitFor(const std::string& text) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n <= 0) return false;
                seen.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return true;
    }
    // Waits until the terminal's echo flag is as wanted (the child sets it after writing its prompt).
    bool waitForEcho(bool on) {
        for (int i = 0; i < 1000; ++i) {
            termios t{};
            if (::tcgetattr(master, &t) == 0 && ((t.c_lflag & ECHO) != 0) == on) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void send(const std::string& text) { (void)!::write(master, text.data(), text.size()); }
    int finish() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(master);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

inline Pty startPty(const std::function<int()>& body) {
    Pty pty;
    std::fflush(stdout);
    pty.pid = ::forkpty(&pty.master, nullptr, nullptr, nullptr);
    if (pty.pid == 0) {
        const int code = body();
        std::fflush(stdout);
        ::_exit(code);
    }
    return pty;
}

} // namespace apptest
