// Accounts and the graphical session at the console: logind where it runs, else our session file.
#include "platform/internal.h"
#include "platform/platform.h"
#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace {

// Session files and process environments are small; anything larger is not what we look for.
constexpr std::size_t maxSmallFile = 1 << 20;

std::optional<UserAccount> fromPasswd(const passwd& entry) {
    UserAccount account;
    account.name = entry.pw_name ? entry.pw_name : "";
    account.uid = entry.pw_uid;
    account.gid = entry.pw_gid;
    account.home = entry.pw_dir ? entry.pw_dir : "";
    account.shell = entry.pw_shell ? entry.pw_shell : "";
    if (account.name.empty()) return std::nullopt;
    int count = 32;
    for (int attempt = 0; attempt < 8; ++attempt) {
        account.groups.assign(static_cast<std::size_t>(count), 0);
        int found = count;
        if (getgrouplist(account.name.c_str(), account.gid, account.groups.data(), &found) >= 0) {
            account.groups.resize(static_cast<std::size_t>(found));
            return account;
        }
        if (found <= count || found > 65536) break;
        count = found;
    }
    account.groups.assign(1, account.gid);
    return account;
}

template <typename Lookup> std::optional<UserAccount> lookUp(Lookup lookup) {
    std::vector<char> buffer(16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (rc != 0 || found == nullptr) return std::nullopt;
        return fromPasswd(entry);
    }
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

using platform_detail::plausibleDisplay;
using platform_detail::readKeyValues;

std::string userXauthority(const UserAccount& user) {
    const std::string file = user.home.empty() ? std::string() : user.home + "/.Xauthority";
    return isRegularFile(file) ? file : std::string();
}

std::optional<pid_t> pidNumber(const std::string& text) {
    if (text.empty() || text.size() >= 11 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<pid_t>(std::atol(text.c_str()));
}

std::string loginScreenWithoutX11(const std::string& id) {
    return "the login screen of session " + id + " has no X11 display to show the desktop on";
}

// The form tests and hosts without logind write: ID, USER, DISPLAY, XAUTHORITY, and CLASS ("user"
// when missing, or "greeter" for a login screen) and PID (a process of the session run by USER).
std::optional<ConsoleSession> fromSessionFile(const std::string& path, bool forAgent, std::string* unreachable) {
    if (!isRegularFile(path)) return std::nullopt;
    auto values = readKeyValues(path);
    const std::string sessionClass = values.count("CLASS") ? values["CLASS"] : "user";
    if (sessionClass != "user" && sessionClass != "greeter") return std::nullopt;
    auto user = userAccount(values["USER"]);
    if (!user) return std::nullopt;
    if (sessionClass == "greeter" && !forAgent) return std::nullopt;
    if (!plausibleDisplay(values["DISPLAY"])) {
        if (sessionClass == "greeter" && unreachable) *unreachable = loginScreenWithoutX11(values["ID"]);
        return std::nullopt;
    }
    ConsoleSession session;
    session.id = values["ID"];
    session.user = std::move(*user);
    session.display = values["DISPLAY"];
    session.xauthority = values["XAUTHORITY"];
    session.loginScreen = sessionClass == "greeter";
    session.process = pidNumber(values["PID"]).value_or(-1);
    if (session.xauthority.empty() && !session.loginScreen) session.xauthority = userXauthority(session.user);
    return session;
}

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

std::string taken(char* value) {
    CString owner(value);
    return owner ? std::string(owner.get()) : std::string();
}

// The active session of seat0 when it is a user's graphical one, or for the agent an X11 login screen.
std::optional<ConsoleSession> fromLogind(bool forAgent, std::string* unreachable) {
    using platform_detail::SessionChoice;
    char* rawId = nullptr;
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", &rawId, &uid) < 0 || rawId == nullptr) return std::nullopt;
    const std::string id = taken(rawId);
    if (id.empty() || id.find('/') != std::string::npos) return std::nullopt;
    char* raw = nullptr;
    const std::string sessionClass = sd_session_get_class(id.c_str(), &raw) >= 0 ? taken(raw) : std::string();
    raw = nullptr;
    const std::string type = sd_session_get_type(id.c_str(), &raw) >= 0 ? taken(raw) : std::string();
    // What the class and type rule out alone, before any display is looked for.
    if (platform_detail::logindChoice(sessionClass, type, ":0", forAgent) == SessionChoice::nobody)
        return std::nullopt;
    auto user = userAccount(uid);
    if (!user) return std::nullopt;

    ConsoleSession session;
    session.id = id;
    session.user = std::move(*user);
    session.loginScreen = sessionClass == "greeter";
    raw = nullptr;
    if (sd_session_get_display(id.c_str(), &raw) >= 0) session.display = taken(raw);
    if (session.loginScreen) {
        if (type == "x11")
            platform_detail::findLoginScreenDisplay(session, platform_detail::logindSessionProcesses(id),
                                                    platform_detail::allProcesses());
    } else {
        const std::string leader = readKeyValues("/run/systemd/sessions/" + id)["LEADER"];
        session.leader = pidNumber(leader).value_or(-1);
        platform_detail::completeFromLeader(session, session.leader);
    }
    switch (platform_detail::logindChoice(sessionClass, type, session.display, forAgent)) {
    case SessionChoice::user:
    case SessionChoice::loginScreen:
        return session;
    case SessionChoice::unreachableLoginScreen:
        if (unreachable) *unreachable = loginScreenWithoutX11(id);
        return std::nullopt;
    case SessionChoice::nobody:
        break;
    }
    return std::nullopt;
}

bool logindRuns() {
    struct stat st {};
    return sd_booted() > 0 || (stat("/run/systemd/seats", &st) == 0 && S_ISDIR(st.st_mode));
}

std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

} // namespace

namespace platform_detail {

bool readSmallFile(const std::string& path, std::string& text, std::size_t cap) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    text.clear();
    char buffer[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (text.size() + static_cast<std::size_t>(n) > cap) {
            ok = false;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return ok;
}

void completeFromLeader(ConsoleSession& session, pid_t leader) {
    const auto env = processEnvironment(leader);
    if (session.display.empty()) session.display = environmentValue(env, "DISPLAY");
    session.xauthority = environmentValue(env, "XAUTHORITY");
    if (!isRegularFile(session.xauthority)) session.xauthority = userXauthority(session.user);
}

std::map<std::string, std::string> readKeyValues(const std::string& path) {
    std::string text;
    if (!platform_detail::readSmallFile(path, text, maxSmallFile)) return {};
    return keyValuesOf(text);
}

std::map<std::string, std::string> keyValuesOf(const std::string& text) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos && eq > 0) values[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return values;
}

bool plausibleDisplay(const std::string& display) {
    if (display.empty() || display.size() > 64 || display.find(':') == std::string::npos) return false;
    for (unsigned char c : display)
        if (!(std::isalnum(c) || c == ':' || c == '.' || c == '-' || c == '_' || c == '/')) return false;
    return true;
}

std::vector<std::string> processEnvironment(pid_t pid) {
    std::vector<std::string> env;
    std::string text;
    if (pid <= 0 || !readSmallFile("/proc/" + std::to_string(pid) + "/environ", text, maxSmallFile))
        return env;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) env.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return env;
}

std::string environmentValue(const std::vector<std::string>& env, const std::string& name) {
    for (const std::string& entry : env)
        if (entry.size() > name.size() && entry[name.size()] == '=' &&
            entry.compare(0, name.size(), name) == 0)
            return entry.substr(name.size() + 1);
    return {};
}

} // namespace platform_detail

std::optional<UserAccount> userAccount(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
    return lookUp(
        [&](passwd* e, char* b, std::size_t n, passwd** f) { return getpwnam_r(name.c_str(), e, b, n, f); });
}

std::optional<UserAccount> userAccount(uid_t uid) {
    return lookUp([&](passwd* e, char* b, std::size_t n, passwd** f) { return getpwuid_r(uid, e, b, n, f); });
}

namespace platform_detail {

SessionChoice logindChoice(const std::string& sessionClass, const std::string& type, const std::string& display,
                           bool forAgent) {
    if (sessionClass == "user" && (type == "x11" || type == "wayland"))
        return plausibleDisplay(display) ? SessionChoice::user : SessionChoice::nobody;
    if (sessionClass != "greeter" || !forAgent) return SessionChoice::nobody;
    return type == "x11" && plausibleDisplay(display) ? SessionChoice::loginScreen
                                                      : SessionChoice::unreachableLoginScreen;
}

} // namespace platform_detail

namespace {

std::optional<ConsoleSession> sessionAtTheConsole(bool forAgent, std::string* unreachable) {
    if (!rootPrefix().empty())
        return fromSessionFile(rootPrefix() + "/run/tovrex/console-session", forAgent, unreachable);
    if (logindRuns()) return fromLogind(forAgent, unreachable);
    return fromSessionFile("/run/tovrex/console-session", forAgent, unreachable);
}

} // namespace

std::optional<ConsoleSession> consoleSession() {
    return sessionAtTheConsole(false, nullptr);
}

std::optional<ConsoleSession> agentSession(std::string* unreachable) {
    if (unreachable) unreachable->clear();
    return sessionAtTheConsole(true, unreachable);
}

std::optional<ConsoleSession> sessionForWindows() {
    if (auto session = consoleSession()) return session;
    if (geteuid() == 0) return std::nullopt;
    return ownDisplaySession();
}

std::optional<ConsoleSession> ownDisplaySession() {
    const std::string display = envValue("DISPLAY");
    if (!plausibleDisplay(display)) return std::nullopt;
    ConsoleSession own;
    if (auto account = userAccount(geteuid())) {
        own.user = std::move(*account);
    } else {
        own.user.uid = geteuid();
        own.user.gid = getegid();
        own.user.home = envValue("HOME");
        own.user.groups.assign(1, own.user.gid);
    }
    own.display = display;
    own.xauthority = envValue("XAUTHORITY");
    return own;
}

std::vector<std::string> sessionEnvironment(const ConsoleSession& session) {
    const UserAccount& user = session.user;
    std::vector<std::string> env = {
        "HOME=" + user.home,
        "USER=" + user.name,
        "LOGNAME=" + user.name,
        "SHELL=" + (user.shell.empty() ? std::string("/bin/sh") : user.shell),
        "PATH=/usr/local/bin:/usr/bin:/bin",
    };
    const auto desktop = desktopEnvironment(session);
    env.insert(env.end(), desktop.begin(), desktop.end());
    return env;
}
