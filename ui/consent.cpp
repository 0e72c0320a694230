// The consent box: a GTK dialog on the console session's display, shown by a child program so that
// GTK never shares the host's threads and a stuck display cannot hold the host.
#include "ui/consent.h"
#include "ui/ui.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::mutex programMutex;
std::string programOverride;

std::string boxProgram() {
    {
        std::lock_guard lock(programMutex);
        if (!programOverride.empty()) return programOverride;
    }
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string self(buffer, static_cast<std::size_t>(n));
    auto slash = self.rfind('/');
    return slash == std::string::npos ? std::string() : self.substr(0, slash + 1) + "tovrex-consent";
}

std::map<std::string, std::string> readKeyValues(const std::string& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// An X display name: ":0", ":1.0", "host:2"; nothing that could smuggle anything else in.
bool plausibleDisplay(const std::string& display) {
    if (display.empty() || display.size() > 64 || display.find(':') == std::string::npos) return false;
    for (unsigned char c : display)
        if (!(std::isalnum(c) || c == ':' || c == '.' || c == '-' || c == '_' || c == '/')) return false;
    return true;
}

struct ConsoleDisplay {
    std::string display;
    std::string xauthority;
};

std::string homeOf(const std::string& user) {
    if (user.empty()) return {};
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
    return found->pw_dir ? found->pw_dir : "";
}

bool isFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The session file that tests (and hosts without logind) write, else logind's active session on
// seat0, else our own $DISPLAY.
ConsoleDisplay consoleDisplay() {
    ConsoleDisplay out;
    const char* root = std::getenv("TOVREX_ROOT");
    std::string sessionFile = std::string(root ? root : "") + "/run/tovrex/console-session";
    if (isFile(sessionFile)) {
        auto values = readKeyValues(sessionFile);
        out.display = values["DISPLAY"];
        out.xauthority = values["XAUTHORITY"];
        if (out.xauthority.empty() && isFile(homeOf(values["USER"]) + "/.Xauthority"))
            out.xauthority = homeOf(values["USER"]) + "/.Xauthority";
        return out;
    }
    auto seat = readKeyValues("/run/systemd/seats/seat0");
    const std::string& active = seat["ACTIVE"];
    if (!active.empty() && active.find('/') == std::string::npos) {
        auto session = readKeyValues("/run/systemd/sessions/" + active);
        if (!session["DISPLAY"].empty()) {
            out.display = session["DISPLAY"];
            std::string xauth = homeOf(session["USER"]) + "/.Xauthority";
            if (isFile(xauth)) out.xauthority = xauth;
            return out;
        }
    }
    if (const char* display = std::getenv("DISPLAY")) out.display = display;
    if (const char* xauth = std::getenv("XAUTHORITY")) out.xauthority = xauth;
    return out;
}

// Our environment with the console's display in place of our own.
std::vector<std::string> childEnvironment(const ConsoleDisplay& target) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "DISPLAY=", 8) == 0 || std::strncmp(*e, "XAUTHORITY=", 11) == 0 ||
            std::strncmp(*e, "WAYLAND_DISPLAY=", 16) == 0 || std::strncmp(*e, "GDK_BACKEND=", 12) == 0)
            continue;
        env.emplace_back(*e);
    }
    env.push_back("DISPLAY=" + target.display);
    env.push_back("GDK_BACKEND=x11");
    if (!target.xauthority.empty()) env.push_back("XAUTHORITY=" + target.xauthority);
    return env;
}

int waitForAnswer(pid_t child, int answerFd, int timeoutSeconds) {
    // The box times out by itself; the margin only covers a child that hangs on a dead display.
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds) + std::chrono::seconds(3);
    int result = -1;
    char answer = 0;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fd{answerFd, POLLIN, 0};
        int ready = poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = read(answerFd, &answer, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n == 1) result = answer == '1' ? 1 : answer == '0' ? 0 : -1;
        break;
    }
    kill(child, SIGKILL); // harmless when it has already ended
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

// The question fits the pipe, so this never blocks; a child that died early must not raise SIGPIPE.
void writeQuestion(int fd, const std::string& text) {
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    std::size_t size = std::min<std::size_t>(text.size(), 60000);
    std::size_t written = 0;
    bool broken = false;
    while (written < size) {
        ssize_t n = write(fd, text.data() + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            broken = n < 0 && errno == EPIPE;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (broken) {
        timespec none{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

} // namespace

void setConsentBoxProgram(const std::string& path) {
    std::lock_guard lock(programMutex);
    programOverride = path;
}

int askConsoleUser(const std::string& text, int timeoutSeconds) {
    ConsoleDisplay target = consoleDisplay();
    std::string program = boxProgram();
    if (!plausibleDisplay(target.display) || program.empty() || access(program.c_str(), X_OK) != 0) return -1;
    if (timeoutSeconds < 1) timeoutSeconds = 1;

    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return -1;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return -1;
    }

    std::vector<std::string> env = childEnvironment(target);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string seconds = std::to_string(timeoutSeconds);
    char* argv[] = {program.data(), seconds.data(), nullptr};

    // posix_spawn (vfork and exec, nothing else in the child) is safe in a threaded process.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t child = -1;
    int spawned = posix_spawn(&child, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(toChild[0]);
    close(fromChild[1]);
    if (spawned != 0) {
        close(toChild[1]);
        close(fromChild[0]);
        return -1;
    }

    writeQuestion(toChild[1], text);
    close(toChild[1]);
    int answer = waitForAnswer(child, fromChild[0], timeoutSeconds);
    close(fromChild[0]);
    return answer;
}
