#include "ui/ui_client.h"
#include "ui/ui_protocol.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using nlohmann::json;

namespace {

std::mutex programMutex;
std::string programOverride;

// An X display name: ":0", ":1.0", "host:2"; nothing that could smuggle anything else in.
bool plausibleDisplay(const std::string& display) {
    if (display.empty() || display.size() > 64 || display.find(':') == std::string::npos) return false;
    for (unsigned char c : display)
        if (!(std::isalnum(c) || c == ':' || c == '.' || c == '-' || c == '_' || c == '/')) return false;
    return true;
}

// Our environment with the target's display in place of our own.
std::vector<std::string> childEnvironment(const UiTarget& target) {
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

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// posix_spawn (vfork and exec, nothing else in the child) is safe in a threaded process.
pid_t spawnProgram(const std::string& program, int socket, const UiTarget& target) {
    std::vector<std::string> args = {program, "--fd=3"};
    std::vector<std::string> env = childEnvironment(target);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, socket, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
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
    const int spawned = posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return spawned == 0 ? child : -1;
}

const std::string* stringAt(const json& message, const char* key) {
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

} // namespace

void setUiProgram(const std::string& path) {
    std::lock_guard lock(programMutex);
    programOverride = path;
}

std::string uiProgram() {
    {
        std::lock_guard lock(programMutex);
        if (!programOverride.empty()) return programOverride;
    }
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    const std::string self(buffer, static_cast<std::size_t>(n));
    const auto slash = self.rfind('/');
    return slash == std::string::npos ? std::string() : self.substr(0, slash + 1) + "tovrex-ui";
}

bool parseUiEvent(const std::string& line, UiEvent& event) {
    const json message = json::parse(line, nullptr, false);
    if (!message.is_object()) return false;
    const std::string* name = stringAt(message, "event");
    auto window = message.find("window");
    if (!name || window == message.end() || !window->is_number_integer()) return false;
    UiEvent out;
    out.event = *name;
    out.window = window->get<int64_t>();
    for (auto [key, field] :
         {std::pair{"control", &out.control}, {"text", &out.text}, {"reason", &out.text}}) {
        if (!message.contains(key)) continue;
        const std::string* value = stringAt(message, key);
        if (!value) return false;
        *field = *value;
    }
    auto xid = message.find("xid");
    if (xid != message.end()) {
        if (!xid->is_number_unsigned() || xid->get<uint64_t>() > ULONG_MAX) return false;
        out.xid = xid->get<unsigned long>();
    }
    event = std::move(out);
    return true;
}

std::unique_ptr<UiProgram> UiProgram::start(const UiTarget& target) {
    const std::string program = uiProgram();
    if (!plausibleDisplay(target.display) || program.empty() || access(program.c_str(), X_OK) != 0)
        return nullptr;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
    const pid_t child = spawnProgram(program, ends[1], target);
    close(ends[1]);
    if (child < 0) {
        close(ends[0]);
        return nullptr;
    }
    return std::make_unique<UiProgram>(ends[0], child);
}

UiProgram::UiProgram(int socket, pid_t child) : socket(socket), child(child) {}

UiProgram::~UiProgram() {
    if (socket >= 0) close(socket);
    if (child <= 0) return;
    // Its own process group: whatever it started goes with it. Harmless when it has ended.
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

bool UiProgram::send(const json& message) {
    if (ended) return false;
    const std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = ::send(socket, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

UiProgram::Wait UiProgram::next(UiEvent& event, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            if (end > uiMaxLine) {
                ended = true;
                break;
            }
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (parseUiEvent(line, event)) return Wait::Event;
        }
        if (pending.size() > uiMaxLine) ended = true;
        if (ended) return Wait::Ended;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Wait::TimedOut;
        pollfd ready{socket, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, INT_MAX)));
        if (polled < 0 && errno != EINTR) ended = true;
        if (polled <= 0) continue;
        char buffer[65536];
        const ssize_t n = recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            ended = true;
            continue;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}
