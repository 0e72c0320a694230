// What a desktop session's own processes tell about it: a login screen's display and X authority, and
// the user's language, input method and session bus for the programs we start as that user.
#include "platform/internal.h"
#include "platform/platform.h"
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

extern char** environ;

namespace {

using platform_detail::environmentValue;
using platform_detail::plausibleDisplay;
using platform_detail::processEnvironment;

constexpr std::size_t maxCommandLine = 64 * 1024;

std::optional<uid_t> ownerOf(pid_t pid) {
    struct stat st {};
    if (pid <= 0 || stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

std::vector<std::string> commandLine(pid_t pid) {
    std::vector<std::string> words;
    std::string text;
    if (!platform_detail::readSmallFile("/proc/" + std::to_string(pid) + "/cmdline", text, maxCommandLine))
        return words;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ":0" and ":0.0" are the same server.
std::string serverOf(const std::string& display) {
    const auto colon = display.rfind(':');
    const auto dot = display.find('.', colon == std::string::npos ? 0 : colon);
    return dot == std::string::npos ? display : display.substr(0, dot);
}

bool contains(const std::vector<pid_t>& pids, pid_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// Xorg's own arguments: the display it serves (none with -displayfd) and its -auth file.
struct XServer {
    std::string display;
    std::string authority;
};

std::optional<XServer> xServer(pid_t pid) {
    const auto words = commandLine(pid);
    if (words.empty()) return std::nullopt;
    const std::string program = baseName(words[0]);
    if (program != "Xorg" && program != "X") return std::nullopt;
    XServer server;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "-auth" && i + 1 < words.size())
            server.authority = words[++i];
        else if (server.display.empty() && words[i].rfind(':', 0) == 0 && plausibleDisplay(words[i]))
            server.display = words[i];
    }
    return server;
}

// Programs that start a desktop: their environment is the one the desktop's own programs get.
bool isSessionManager(pid_t pid) {
    static const char* const managers[] = {
        "gnome-session-binary", "gnome-session", "x-session-manager", "xfce4-session", "mate-session",
        "cinnamon-session",     "lxsession",     "lxqt-session",      "ksmserver",     "startplasma-x11",
        "budgie-desktop",       "openbox-session"};
    const auto words = commandLine(pid);
    if (words.empty()) return false;
    const std::string program = baseName(words[0]);
    return std::any_of(std::begin(managers), std::end(managers), [&](const char* m) { return program == m; });
}

bool wantedVariable(const std::string& entry) {
    static const char* const names[] = {"LANG=",          "XMODIFIERS=",   "GTK_IM_MODULE=",
                                        "QT_IM_MODULE=",  "DBUS_SESSION_BUS_ADDRESS="};
    if (entry.rfind("LC_", 0) == 0 && entry.find('=') != std::string::npos) return true;
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return entry.rfind(n, 0) == 0; });
}

bool isLocaleVariable(const std::string& entry) {
    return entry.rfind("LANG=", 0) == 0 || entry.rfind("LC_", 0) == 0;
}

// A locale name from a settings file: "zh_TW.UTF-8", "sr_RS@latin"; nothing else.
bool plausibleLocale(const std::string& value) {
    if (value.empty() || value.size() > 64) return false;
    return std::all_of(value.begin(), value.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '.' || c == '@' || c == '-';
    });
}

std::string unquoted(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

// A small file read with the user's rights by a forked child that changes identity with bare system
// calls and never execs: the locale is looked up while a window starts, and a whole program of ours
// started as the user for one small file would cost that start its time.
bool readSmallFileAsUser(const UserAccount& user, const std::string& path, std::string& text) {
    constexpr std::size_t limit = 64 * 1024;
    // A regular file only, its last part never a link.
    const auto openFile = [&path]() -> int {
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(fd);
            return -1;
        }
        return fd;
    };
    if (geteuid() != 0 || user.uid == geteuid()) {
        const int fd = openFile();
        if (fd < 0) return false;
        const bool read = platform_detail::readSmallFile("/proc/self/fd/" + std::to_string(fd), text, limit);
        close(fd);
        return read;
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    const pid_t child = fork();
    if (child < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return false;
    }
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
            setresuid(user.uid, user.uid, user.uid) != 0)
            _exit(1);
        const int fd = openFile();
        if (fd < 0) _exit(1);
        static char buffer[4096];
        std::size_t total = 0;
        for (ssize_t n; total < limit && (n = read(fd, buffer, sizeof buffer)) > 0; total += static_cast<std::size_t>(n))
            if (write(pipeFds[1], buffer, static_cast<std::size_t>(n)) != n) _exit(1);
        _exit(0);
    }
    close(pipeFds[1]);
    text.clear();
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > limit) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ~/.dmrc, read with the user's rights: the home folder is the user's to point anywhere.
std::string dmrcLanguage(const UserAccount& user) {
    if (user.home.empty()) return {};
    std::string text;
    if (!readSmallFileAsUser(user, user.home + "/.dmrc", text)) return {};
    return platform_detail::keyValuesOf(text)["Language"];
}

// The locale the user chose: AccountsService, then ~/.dmrc, then the machine's default.
std::vector<std::string> chosenLocale(const UserAccount& user) {
    std::string language =
        platform_detail::readKeyValues(rootPrefix() + "/var/lib/AccountsService/users/" + user.name)["Language"];
    if (!plausibleLocale(language)) language = dmrcLanguage(user);
    if (plausibleLocale(language)) return {"LANG=" + language};
    std::vector<std::string> locale;
    std::string text;
    if (platform_detail::readSmallFile(rootPrefix() + "/etc/default/locale", text, 64 * 1024))
        for (const auto& [name, quoted] : platform_detail::keyValuesOf(text))
            if (const std::string value = unquoted(quoted);
                (name == "LANG" || name.rfind("LC_", 0) == 0) && plausibleLocale(value))
                locale.push_back(name + "=" + value);
    return locale;
}

std::vector<std::string> ownEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        env.emplace_back(*e);
    return env;
}

// The environment the user's desktop started with; empty when no process of the session gives one.
std::vector<std::string> desktopProcessEnvironment(const ConsoleSession& session) {
    if (session.process > 0)
        return platform_detail::desktopProcess(session, {session.process}) > 0
                   ? processEnvironment(session.process)
                   : std::vector<std::string>{};
    if (session.id.empty() || !rootPrefix().empty()) return {};
    return processEnvironment(
        platform_detail::desktopProcess(session, platform_detail::logindSessionProcesses(session.id)));
}

} // namespace

namespace platform_detail {

std::vector<pid_t> allProcesses() {
    std::vector<pid_t> pids;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) return pids;
    while (const dirent* entry = readdir(proc.get())) {
        const std::string name = entry->d_name;
        if (!name.empty() && name.size() < 11 && name.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(static_cast<pid_t>(std::atol(name.c_str())));
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::vector<pid_t> logindSessionProcesses(const std::string& id) {
    std::vector<pid_t> pids;
    for (pid_t pid : allProcesses()) {
        char* raw = nullptr;
        if (sd_pid_get_session(pid, &raw) < 0 || raw == nullptr) continue;
        if (id == raw) pids.push_back(pid);
        std::free(raw);
    }
    return pids;
}

bool findLoginScreenDisplay(ConsoleSession& session, const std::vector<pid_t>& sessionProcesses,
                            const std::vector<pid_t>& servers) {
    const uid_t greeter = session.user.uid;
    for (pid_t pid : sessionProcesses) {
        if (ownerOf(pid) != greeter) continue;
        const auto env = processEnvironment(pid);
        const std::string display = environmentValue(env, "DISPLAY");
        if (!plausibleDisplay(display)) continue;
        if (session.display.empty()) session.display = display;
        if (serverOf(display) != serverOf(session.display)) continue;
        const std::string authority = environmentValue(env, "XAUTHORITY");
        if (isRegularFile(authority)) {
            session.xauthority = authority;
            return true;
        }
    }
    for (pid_t pid : servers) {
        const auto owner = ownerOf(pid);
        if (!owner || (*owner != 0 && *owner != greeter)) continue;
        const auto server = xServer(pid);
        if (!server || !isRegularFile(server->authority)) continue;
        const bool ours = contains(sessionProcesses, pid);
        if (!ours && (server->display.empty() || serverOf(server->display) != serverOf(session.display))) continue;
        if (session.display.empty()) session.display = server->display;
        if (session.display.empty()) continue;
        session.xauthority = server->authority;
        return true;
    }
    return plausibleDisplay(session.display);
}

pid_t desktopProcess(const ConsoleSession& session, const std::vector<pid_t>& sessionProcesses) {
    pid_t first = -1;
    for (pid_t pid : sessionProcesses) {
        if (ownerOf(pid) != session.user.uid) continue;
        if (!plausibleDisplay(environmentValue(processEnvironment(pid), "DISPLAY"))) continue;
        if (isSessionManager(pid)) return pid;
        if (first < 0 || pid < first) first = pid;
    }
    return first;
}

} // namespace platform_detail

std::vector<std::string> desktopEnvironment(const ConsoleSession& session) {
    std::vector<std::string> env = {"DISPLAY=" + session.display};
    if (!session.xauthority.empty()) env.push_back("XAUTHORITY=" + session.xauthority);
    const std::string runtime = "/run/user/" + std::to_string(session.user.uid);
    struct stat st {};
    if (stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == session.user.uid)
        env.push_back("XDG_RUNTIME_DIR=" + runtime);

    const bool own = session.user.uid == geteuid();
    bool locale = false;
    for (const std::string& entry : own ? ownEnvironment() : desktopProcessEnvironment(session))
        if (wantedVariable(entry)) {
            env.push_back(entry);
            locale = locale || isLocaleVariable(entry);
        }
    if (own || locale) return env;
    auto chosen = chosenLocale(session.user);
    if (chosen.empty())
        if (const char* lang = std::getenv("LANG"); lang && *lang) chosen.push_back(std::string("LANG=") + lang);
    env.insert(env.end(), chosen.begin(), chosen.end());
    return env;
}
