// The chat window process as seen from the host: its launch as the person at the computer, its two
// sockets, the command queue that feeds it and the reader of what the person does.
#include "tools/chat/window_link.h"

#include "app/json.h"
#include "app/log.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "tools/chat/chat.h"
#include "ui/ui_protocol.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

using nlohmann::json;

namespace {

constexpr std::size_t maxPendingLines = 300;
// Nothing the window says is longer; a longer line is not our window speaking.
constexpr std::size_t maxEventLine = 64 * 1024;
// Far more than a window that reads ever lets pile up; one that takes nothing is started again.
constexpr std::size_t maxQueuedCommands = 2000;
// Every command stays below the window's 64 KiB line limit even with each byte escaped, so no title
// or text can make the window drop the connection and be started again and again.
constexpr std::size_t maxTitleBytes = 1024;
constexpr std::size_t maxHeadBytes = 1024;
constexpr std::size_t maxLineTextBytes = 8000;

// The shared state of the window process, all under chatPipeMutex. Never destroyed: the manager
// thread waits on it for the rest of the process.
struct PipeState {
    std::mutex chatPipeMutex;
    std::condition_variable chatPipeCondition;
    bool chatShowRequested = false;
    std::u16string chatTitle;
    std::vector<ChatLine> pendingChatLines;
    std::deque<std::string> chatCommandQueue;
    bool chatUiConnected = false;
    int chatWakeFd = -1; // readable once the connection is to end: wakes the reader and the writer
    pid_t chatUiPid = -1;
    std::string chatSocketBase;
    bool managerIdle = true; // waiting for a session that wants the window
    bool nobodySaid = false; // the log has heard, this session, that nobody is at the console
};
PipeState& pipes = *new PipeState;

// The launch counter and the settings, also never destroyed: the manager may read them while the
// process ends.
struct LaunchSettings {
    std::atomic<uint32_t> launchCounter{0};
    std::mutex settingsMutex;
    ChatWindowTimings windowTimings;
    std::string windowProgram;
};
LaunchSettings& launches = *new LaunchSettings;

ChatWindowTimings currentTimings() {
    std::lock_guard lock(launches.settingsMutex);
    return launches.windowTimings;
}

std::string launchedProgram() {
    std::lock_guard lock(launches.settingsMutex);
    return launches.windowProgram;
}

// Caller holds chatPipeMutex.
void dropConnection() {
    pipes.chatUiConnected = false;
    if (pipes.chatWakeFd >= 0) {
        const uint64_t one = 1;
        (void)!::write(pipes.chatWakeFd, &one, sizeof one);
    }
    pipes.chatPipeCondition.notify_all();
}

// Caller holds chatPipeMutex. Without a connected window the command is dropped.
void queueChatCommand(const json& command) {
    if (!pipes.chatUiConnected) return;
    pipes.chatCommandQueue.push_back(toJsonLine(command));
    if (pipes.chatCommandQueue.size() > maxQueuedCommands) {
        logLine("[chat] the chat window takes no commands; starting it again");
        dropConnection();
        return;
    }
    pipes.chatPipeCondition.notify_all();
}

// One launch: the socket folder, the listeners, the connections and the process.
struct Launch {
    std::string folder;
    std::string base;
    int listenOut = -1;
    int listenIn = -1;
    int out = -1;
    int in = -1;
    int wake = -1;
    std::optional<ChildProcess> child;

    Launch() = default;
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;
    ~Launch() { close(); }

    void closeListeners() {
        for (int* fd : {&listenOut, &listenIn})
            if (*fd >= 0) ::close(std::exchange(*fd, -1));
        if (folder.empty()) return;
        ::unlink((base + "-out").c_str());
        ::unlink((base + "-in").c_str());
        ::rmdir(folder.c_str());
        folder.clear();
    }
    // Ends the process (its whole group) and reaps it.
    void close() {
        closeListeners();
        for (int* fd : {&out, &in, &wake})
            if (*fd >= 0) ::close(std::exchange(*fd, -1));
        if (child) child->kill();
        child.reset();
    }
};

// /run/tovrex for root (tests with a root of their own use /tmp: their paths can be long), else /tmp;
// either way a folder where nobody else can rename what we make.
std::string socketParent() {
    if (geteuid() == 0 && rootPrefix().empty()) {
        const std::string run = "/run/tovrex";
        ::mkdir(run.c_str(), 0755);
        struct stat info {};
        if (::lstat(run.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0 &&
            (info.st_mode & 022) == 0)
            return run;
    }
    return "/tmp";
}

constexpr const char* socketFolderPrefix = "tovrex-chat-";

// The paths of the Unix sockets bound in this network namespace, listening or not; nothing when
// the kernel's list cannot be read.
std::optional<std::set<std::string>> boundSocketPaths() {
    std::ifstream list("/proc/net/unix");
    if (!list) return std::nullopt;
    std::set<std::string> paths;
    std::string line;
    std::getline(list, line); // the heading
    while (std::getline(list, line)) {
        // Num RefCount Protocol Flags Type St Inode Path: the path is the rest after the seventh.
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 7 && fields >> field; ++i) {
        }
        std::string path;
        std::getline(fields >> std::ws, path);
        if (!path.empty() && path[0] == '/') paths.insert(path);
    }
    return paths;
}

// Nothing listens on the socket: it is bound nowhere in this network namespace, and a connection
// is refused (a listener in another namespace would take it).
bool listenerGone(const std::string& path, const std::set<std::string>& bound) {
    if (bound.count(path)) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool refused =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

// A launch's folder that a host left behind when it ended or was killed during the launch: named as
// ours, ours, holding only sockets, and none of them with a listener. An empty one may be a launch
// that is just starting, and is left alone.
bool staleSocketFolder(const std::string& folder, const std::set<std::string>& bound,
                       std::vector<std::string>& sockets) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) return false;
    DIR* entries = ::opendir(folder.c_str());
    if (!entries) return false;
    bool stale = true;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || !listenerGone(path, bound)) {
            stale = false;
            break;
        }
        sockets.push_back(path);
    }
    ::closedir(entries);
    return stale && !sockets.empty();
}

// Only root and the user can reach the sockets: the folder is the user's own (0700) when we are that
// user, else root's with the user's group (0710), so the user can enter it but not make names in it.
bool makeSocketFolder(Launch& launch, const UserAccount& user) {
    std::string pattern = socketParent() + "/" + socketFolderPrefix + "XXXXXX";
    if (!::mkdtemp(pattern.data())) return false;
    launch.folder = pattern;
    if (user.uid == geteuid()) return ::chmod(pattern.c_str(), 0700) == 0;
    return ::chown(pattern.c_str(), 0, user.gid) == 0 && ::chmod(pattern.c_str(), 0710) == 0;
}

int listenOn(const std::string& path, const UserAccount& user) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                    (user.uid == geteuid() || ::chown(path.c_str(), user.uid, user.gid) == 0) &&
                    ::chmod(path.c_str(), 0600) == 0 && ::listen(fd, 4) == 0;
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The launched process's connection to the listener, within the deadline and while the process
// lives. Any other process that connects is turned away and the wait goes on.
int acceptFrom(int listener, ChildProcess& child, int pidfd, uid_t uid,
               std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return -1;
        pollfd ready[2] = {{listener, POLLIN, 0}, {pidfd, POLLIN, 0}};
        // Without a pidfd (old kernels) the process is looked at every 100 ms.
        const int wait = static_cast<int>(pidfd >= 0 ? left.count() : std::min<int64_t>(left.count(), 100));
        if (::poll(ready, pidfd >= 0 ? 2 : 1, wait) < 0 && errno != EINTR) return -1;
        if (pidfd >= 0 ? (ready[1].revents != 0) : child.waitFor(std::chrono::milliseconds(0)).has_value())
            return -1;
        if ((ready[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == uid &&
            peer.pid == child.pid())
            return fd;
        logLine("[chat] refused a connection to the chat window from process " + std::to_string(peer.pid) +
                " (user " + std::to_string(peer.uid) + ")");
        ::close(fd);
    }
}

// The session's user, or for a host that is not root itself on its own display.
std::optional<ConsoleSession> windowSession() {
    return geteuid() == 0 ? consoleSession() : ownDisplaySession();
}

std::vector<std::string> windowEnvironment(const ConsoleSession& session) {
    std::vector<std::string> env = sessionEnvironment(session);
    env.push_back("GDK_BACKEND=x11");
    // Tests shorten how long the window stays after a session.
    if (const char* hide = std::getenv("TOVREX_CHAT_HIDE_MS"))
        env.push_back(std::string("TOVREX_CHAT_HIDE_MS=") + hide);
    return env;
}

uint32_t tickCount() {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// A root host waits for someone to log in, retrying; the log hears why once a session.
void sayNobodyAtTheConsole() {
    {
        std::lock_guard lock(pipes.chatPipeMutex);
        if (pipes.nobodySaid) return;
        pipes.nobodySaid = true;
    }
    logLine("[chat] nobody is logged in at the console: no chat window and no file transfer until someone is");
}

bool launchChatUi(Launch& launch) {
    const std::string program = launchedProgram();
    if (program.empty()) return false;
    const std::optional<ConsoleSession> session = windowSession();
    if (!session || session->display.empty()) {
        if (geteuid() == 0) sayNobodyAtTheConsole();
        return false;
    }
    const UserAccount& user = session->user;
    const uint32_t number = ++launches.launchCounter;
    if (!makeSocketFolder(launch, user)) return false;
    launch.base = launch.folder + "/chat-" + std::to_string(getpid()) + "-" + std::to_string(number) + "-" +
                  std::to_string(tickCount());
    launch.listenOut = listenOn(launch.base + "-out", user);
    launch.listenIn = listenOn(launch.base + "-in", user);
    launch.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (launch.listenOut < 0 || launch.listenIn < 0 || launch.wake < 0) return false;
    {
        std::lock_guard lock(pipes.chatPipeMutex);
        pipes.chatSocketBase = launch.base;
    }

    SpawnRequest request;
    request.argv = {program, "--chat-ui", launch.base};
    request.environment = windowEnvironment(*session);
    if (geteuid() == 0) request.identity = user;
    request.workingDirectory = "/"; // the host's own folder may be closed to the user
    // The manager thread lives as long as the host: the window goes with it.
    request.parentDeathSignal = SIGKILL;
    std::string error;
    launch.child = spawnProcess(request, error);
    const int spawnErrno = errno;
    if (!launch.child) {
        logLine("[chat] could not start the chat window as the user: " +
                std::to_string(windowsErrorCode(spawnErrno ? spawnErrno : ENOENT)));
        logLine("[chat] " + logSafe(error));
        return false;
    }

    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, launch.child->pid(), 0));
    const auto limit = currentTimings().connectLimit;
    launch.out = acceptFrom(launch.listenOut, *launch.child, pidfd, user.uid,
                            std::chrono::steady_clock::now() + limit);
    if (launch.out >= 0)
        launch.in = acceptFrom(launch.listenIn, *launch.child, pidfd, user.uid,
                               std::chrono::steady_clock::now() + limit);
    if (pidfd >= 0) ::close(pidfd);
    // Connected sockets outlive their names; nobody else gets a second try at them.
    launch.closeListeners();
    if (launch.in < 0) {
        logLine("[chat] chat window did not connect");
        return false;
    }
    return true;
}

// The window mode's first line names its protocol; one of another release is let go, with a word.
bool chatWindowSpeaksOurs(const std::string& line) {
    const int64_t theirs = uiProtocolOf(line);
    if (theirs == uiProtocol) return true;
    logLine("[chat] the chat window speaks " +
            (theirs < 0 ? std::string("no protocol") : "protocol " + std::to_string(theirs)) + ", not " +
            std::to_string(uiProtocol) + ": refused");
    return false;
}

// The window's first line, read before anything of the session is written to it: the protocol it
// speaks. Whatever came after it is left in `rest` for the reader.
bool greetChatWindow(int fd, int wake, std::string& rest) {
    const auto deadline = std::chrono::steady_clock::now() + uiGreetingLimit;
    char buffer[4096];
    for (;;) {
        const auto newline = rest.find('\n');
        if (newline != std::string::npos) {
            const std::string line = rest.substr(0, newline);
            rest.erase(0, newline + 1);
            return chatWindowSpeaksOurs(line);
        }
        if (rest.size() > maxEventLine) return chatWindowSpeaksOurs({});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return chatWindowSpeaksOurs({});
        pollfd ready[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(ready, 2, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (ready[1].revents != 0) return false;
        if (ready[0].revents == 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        rest.append(buffer, static_cast<std::size_t>(n));
    }
}

void readChatEvents(int fd, int wake, std::string pending) {
    char buffer[4096];
    for (;;) {
        pollfd ready[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready[1].revents != 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        bool tooLong = false;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            if (end - start > maxEventLine) {
                tooLong = true;
                break;
            }
            const std::string line = pending.substr(start, end - start);
            guarded("[chat]", [&] { handleChatWindowEvent(line); });
        }
        pending.erase(0, start);
        if (tooLong || pending.size() > maxEventLine) {
            logLine("[chat] the chat window wrote a line that is too long");
            break;
        }
    }
    std::lock_guard lock(pipes.chatPipeMutex);
    dropConnection();
}

// Every byte of the line, unless the connection is to end meanwhile.
bool writeLine(int fd, int wake, const std::string& line) {
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno != EAGAIN) return false;
        pollfd ready[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0 && errno != EINTR) return false;
        if (ready[1].revents != 0) return false;
    }
    return true;
}

void writeChatCommands(int fd, int wake) {
    for (;;) {
        std::string line;
        {
            std::unique_lock lock(pipes.chatPipeMutex);
            pipes.chatPipeCondition.wait(
                lock, [] { return !pipes.chatCommandQueue.empty() || !pipes.chatUiConnected; });
            if (!pipes.chatUiConnected) return;
            line = std::move(pipes.chatCommandQueue.front());
            pipes.chatCommandQueue.pop_front();
        }
        if (!writeLine(fd, wake, line)) return;
    }
}

// One round: wait for a session that wants the window, launch, feed it until it breaks.
void runOneWindow() {
    {
        std::unique_lock lock(pipes.chatPipeMutex);
        pipes.managerIdle = true;
        pipes.chatPipeCondition.notify_all();
        pipes.chatPipeCondition.wait(lock, [] { return pipes.chatShowRequested && !pipes.chatUiConnected; });
        pipes.managerIdle = false;
    }
    Launch launch;
    if (!launchChatUi(launch)) {
        launch.close();
        {
            std::lock_guard lock(pipes.chatPipeMutex);
            pipes.chatSocketBase.clear();
        }
        std::this_thread::sleep_for(currentTimings().retry);
        return;
    }
    std::string early;
    if (!greetChatWindow(launch.in, launch.wake, early)) {
        launch.close();
        {
            std::lock_guard lock(pipes.chatPipeMutex);
            pipes.chatSocketBase.clear();
        }
        std::this_thread::sleep_for(currentTimings().pause);
        return;
    }
    {
        std::lock_guard lock(pipes.chatPipeMutex);
        pipes.chatUiConnected = true;
        pipes.chatWakeFd = launch.wake;
        pipes.chatUiPid = launch.child->pid();
        pipes.chatCommandQueue.clear();
        pipes.chatCommandQueue.push_back(toJsonLine({{"protocol", uiProtocol}}));
        // What the window should show, rebuilt: the flash of the lines belonged to their first showing.
        if (pipes.chatShowRequested) {
            pipes.chatCommandQueue.push_back(toJsonLine(makeChatCommand("show", pipes.chatTitle)));
            pipes.chatCommandQueue.push_back(toJsonLine(makeChatCommand("clear", {})));
            for (const ChatLine& line : pipes.pendingChatLines)
                pipes.chatCommandQueue.push_back(toJsonLine(makeLineCommand(line, false)));
        }
        pipes.chatPipeCondition.notify_all();
    }
    std::thread reader([fd = launch.in, wake = launch.wake, early = std::move(early)] {
        readChatEvents(fd, wake, early);
    });
    writeChatCommands(launch.out, launch.wake);
    {
        std::lock_guard lock(pipes.chatPipeMutex);
        dropConnection();
        pipes.chatWakeFd = -1;
        pipes.chatUiPid = -1;
        pipes.chatSocketBase.clear();
    }
    reader.join();
    launch.close();
    std::this_thread::sleep_for(currentTimings().pause);
}

void chatPipeManagerThread() {
    guarded("[chat]", [] { removeStaleChatSocketFolders(); });
    for (;;)
        guarded("[chat]", [] { runOneWindow(); });
}

} // namespace

void removeStaleChatSocketFolders() {
    const auto bound = boundSocketPaths();
    if (!bound) return;
    const std::string parent = socketParent();
    DIR* entries = ::opendir(parent.c_str());
    if (!entries) return;
    std::vector<std::string> folders;
    const std::size_t prefix = std::strlen(socketFolderPrefix);
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        // Named as mkdtemp names ours: the prefix and six more characters.
        if (name.size() == prefix + 6 && name.compare(0, prefix, socketFolderPrefix) == 0)
            folders.push_back(parent + "/" + name);
    }
    ::closedir(entries);
    for (const std::string& folder : folders) {
        std::vector<std::string> sockets;
        if (!staleSocketFolder(folder, *bound, sockets)) continue;
        for (const std::string& socket : sockets)
            ::unlink(socket.c_str());
        if (::rmdir(folder.c_str()) == 0) logLine("[chat] removed the stale socket folder " + logSafe(folder));
    }
}

bool chatUsesHelperProcess() {
    static std::once_flag started;
    std::call_once(started, [] { std::thread(chatPipeManagerThread).detach(); });
    return true;
}

std::string cutUtf8(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

json makeChatCommand(const std::string& name, const std::u16string& text) {
    json command = {{"cmd", name}};
    if (!text.empty()) command["text"] = cutUtf8(utf16ToUtf8(text), maxTitleBytes);
    return command;
}

json makeLineCommand(const ChatLine& line, bool flash) {
    json command = {{"cmd", "line"},
                    {"kind", line.kind},
                    {"head", cutUtf8(utf16ToUtf8(line.head), maxHeadBytes)},
                    {"text", cutUtf8(utf16ToUtf8(line.text), maxLineTextBytes)}};
    if (flash) command["flash"] = true;
    return command;
}

std::string toJsonLine(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

void showChatWindow(const std::u16string& title) {
    if (!chatUsesHelperProcess()) return;
    std::lock_guard lock(pipes.chatPipeMutex);
    pipes.chatShowRequested = true;
    pipes.chatTitle = title;
    queueChatCommand(makeChatCommand("show", title));
    pipes.chatPipeCondition.notify_all();
}

void addChatLine(int kind, const std::u16string& head, const std::u16string& text, bool flash) {
    if (!chatUsesHelperProcess()) return;
    std::lock_guard lock(pipes.chatPipeMutex);
    pipes.pendingChatLines.push_back({kind, head, text});
    if (pipes.pendingChatLines.size() > maxPendingLines)
        pipes.pendingChatLines.erase(pipes.pendingChatLines.begin(),
                                     pipes.pendingChatLines.end() - maxPendingLines);
    queueChatCommand(makeLineCommand(pipes.pendingChatLines.back(), flash));
}

void clearChat() {
    if (!chatUsesHelperProcess()) return;
    std::lock_guard lock(pipes.chatPipeMutex);
    pipes.pendingChatLines.clear();
    queueChatCommand(makeChatCommand("clear", {}));
}

void endChatWindow() {
    if (!chatUsesHelperProcess()) return;
    std::lock_guard lock(pipes.chatPipeMutex);
    pipes.chatShowRequested = false;
    pipes.pendingChatLines.clear();
    pipes.nobodySaid = false;
    queueChatCommand(makeChatCommand("hide", {}));
}

void handleChatWindowEvent(const std::string& line) {
    const json event = parseOutsideJson(line);
    if (!event.is_object()) return;
    const std::string name = stringOr(event, "ev");
    if (name == "send")
        sendHostChat(utf8ToUtf16(stringOr(event, "text")));
    else if (name == "disconnect")
        onChatDisconnect();
}

void setChatWindowTimings(const ChatWindowTimings& timings) {
    std::lock_guard lock(launches.settingsMutex);
    launches.windowTimings = timings;
}

void setChatWindowProgram(const std::string& path) {
    std::lock_guard lock(launches.settingsMutex);
    launches.windowProgram = path;
}

uint32_t chatWindowLaunches() {
    return launches.launchCounter.load();
}

pid_t chatWindowPid() {
    std::lock_guard lock(pipes.chatPipeMutex);
    return pipes.chatUiConnected ? pipes.chatUiPid : -1;
}

std::string chatWindowSocketBase() {
    std::lock_guard lock(pipes.chatPipeMutex);
    return pipes.chatSocketBase;
}

void resetChatWindowForTests() {
    std::unique_lock lock(pipes.chatPipeMutex);
    pipes.chatShowRequested = false;
    pipes.pendingChatLines.clear();
    pipes.nobodySaid = false;
    while (!pipes.managerIdle || pipes.chatUiConnected) {
        if (pipes.chatUiConnected) dropConnection();
        pipes.chatPipeCondition.wait(lock);
    }
}
