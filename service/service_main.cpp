// The service body: keeps one agent running in the console session, sends Ctrl+Alt+Del for it and
// swaps in a verified update by ending itself so that the supervisor starts the new program.
#include "app/log.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/x11.h"
#include "service/control.h"
#include "service/service.h"
#include "update/update.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

extern char** environ;

namespace {

// A named event: a FIFO in the runtime folder. The service holds it open for reading and writing,
// so there is always a reader while it runs and a writer for the reader's poll; set writes a byte,
// reset drains them.
class NamedEvent {
public:
    NamedEvent() = default;
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;
    ~NamedEvent() {
        if (fd_ >= 0) {
            ::unlink(path_.c_str());
            ::close(fd_);
        }
    }

    bool create(const std::string& path) {
        path_ = path;
        ::unlink(path.c_str());
        if (::mkfifo(path.c_str(), 0600) != 0) return false;
        fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        return fd_ >= 0;
    }
    int fd() const { return fd_; }
    void set() const {
        const char one = 1;
        (void)!::write(fd_, &one, 1); // a full FIFO is set already
    }
    void reset() const {
        char buffer[256];
        while (::read(fd_, buffer, sizeof buffer) > 0) {
        }
    }

private:
    std::string path_;
    int fd_ = -1;
};

// The stop event's write end, for the signal handler.
int stopSignalFd = -1;

void onStopSignal(int) {
    const int saved = errno;
    const char one = 1;
    (void)!::write(stopSignalFd, &one, 1);
    errno = saved;
}

bool ready(const pollfd& p) {
    return p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// The agent and how the loop learns that it ended.
struct Agent {
    ChildProcess process;
    int exitFd = -1; // a pidfd: readable once the agent has ended
    std::string session;

    Agent() = default;
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;
    ~Agent() {
        if (exitFd >= 0) ::close(exitFd);
    }
};

// The service's environment with the session's display, X authority and id.
std::vector<std::string> agentEnvironment(const ConsoleSession& session) {
    auto replaced = [](const std::string& entry) {
        for (const char* name : {"DISPLAY=", "XAUTHORITY=", "XDG_SESSION_ID=", "TOVREX_SERVICE_CONTEXT="})
            if (entry.rfind(name, 0) == 0) return true;
        return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (!replaced(*e)) env.emplace_back(*e);
    env.push_back("DISPLAY=" + session.display);
    if (!session.xauthority.empty()) env.push_back("XAUTHORITY=" + session.xauthority);
    env.push_back("XDG_SESSION_ID=" + session.id);
    env.push_back("TOVREX_SERVICE_CONTEXT=1");
    return env;
}

// Sets DISPLAY and XAUTHORITY for Xlib, which reads them from the environment. They are made
// before any thread starts, so that later changes only replace the value of an existing entry.
void prepareDisplayEnvironment() {
    for (const char* name : {"DISPLAY", "XAUTHORITY"})
        if (!std::getenv(name)) ::setenv(name, "", 1);
}

void sendCtrlAltDel(const std::optional<ConsoleSession>& session) {
    if (!session || session->display.empty()) return;
    if (!serviceSasAllowed()) {
        logLine("[service] Ctrl+Alt+Del is not allowed for services by the policy");
        return;
    }
    ::setenv("DISPLAY", session->display.c_str(), 1);
    ::setenv("XAUTHORITY", session->xauthority.c_str(), 1);
    XConnection x;
    if (!x) {
        logLine("[service] Ctrl+Alt+Del: cannot open the display " + session->display);
        return;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!x.firstExtensionRequest(
            [&](Display* d) { return XTestQueryExtension(d, &event, &error, &major, &minor); })) {
        logLine("[service] Ctrl+Alt+Del: the display has no XTest extension");
        return;
    }
    const KeySym chord[] = {XK_Control_L, XK_Alt_L, XK_Delete};
    KeyCode codes[3] = {};
    for (int i = 0; i < 3; ++i)
        if ((codes[i] = XKeysymToKeycode(x.display, chord[i])) == 0) return;
    for (KeyCode code : codes)
        XTestFakeKeyEvent(x.display, code, True, CurrentTime);
    for (int i = 2; i >= 0; --i)
        XTestFakeKeyEvent(x.display, codes[i], False, CurrentTime);
    XSync(x.display, False);
    logLine("[service] Ctrl+Alt+Del sent to " + session->display);
}

bool makeRuntimeDir() {
    const std::string folder = serviceRuntimeDir();
    createDirectories(folder, 0700);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Only root may reach the events.
    return ::chown(folder.c_str(), 0, 0) == 0 && ::chmod(folder.c_str(), 0700) == 0;
}

// Wakes the loop when the console session may have changed: logind's session monitor where logind
// runs, and the session file's folder. Where neither can be watched the loop's pass still notices.
class SessionWatch {
public:
    SessionWatch() {
        if (rootPrefix().empty() && sd_login_monitor_new("session", &monitor) < 0) monitor = nullptr;
        inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        const std::string folder = rootPrefix() + "/run/tovrex";
        if (inotifyFd >= 0 &&
            ::inotify_add_watch(inotifyFd, folder.c_str(),
                                IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE) < 0) {
            ::close(inotifyFd);
            inotifyFd = -1;
        }
    }
    ~SessionWatch() {
        if (monitor) sd_login_monitor_unref(monitor);
        if (inotifyFd >= 0) ::close(inotifyFd);
    }
    SessionWatch(const SessionWatch&) = delete;
    SessionWatch& operator=(const SessionWatch&) = delete;

    int monitorFd() const { return monitor ? sd_login_monitor_get_fd(monitor) : -1; }
    int fileFd() const { return inotifyFd; }
    void drain() {
        if (monitor) sd_login_monitor_flush(monitor);
        char buffer[4096];
        while (inotifyFd >= 0 && ::read(inotifyFd, buffer, sizeof buffer) > 0) {
        }
    }

private:
    sd_login_monitor* monitor = nullptr;
    int inotifyFd = -1;
};

// TOVREX_UPDATE_CHECK_MS, when set, replaces both the wait before the first check and the period
// between checks: a test of the installed service sees an update within moments of its start.
UpdaterConfig updaterConfig() {
    UpdaterConfig config;
    const char* value = std::getenv("TOVREX_UPDATE_CHECK_MS");
    if (!value || !*value) return config;
    char* end = nullptr;
    const long ms = std::strtol(value, &end, 10);
    if (*end != '\0' || ms <= 0) return config;
    config.firstWait = config.checkPeriod = std::chrono::milliseconds(ms);
    return config;
}

class ServiceLoop {
public:
    bool setUp() {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
        stopRead = fds[0];
        stopSignalFd = fds[1];
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
        return makeRuntimeDir() && agentStop.create(agentStopEventPath()) && sas.create(sasEventPath());
    }

    void run() {
        removeUpdateLeftovers();
        startUpdater(updateReady, updaterStop, updaterConfig());
        for (;;) {
            std::string unreachable;
            const std::optional<ConsoleSession> session = agentSession(&unreachable);
            if (unreachable != loggedUnreachable && !unreachable.empty())
                logLine("[service] no agent: " + unreachable);
            loggedUnreachable = unreachable;
            if (agent && (!session || session->id != agent->session)) stopAgent();
            if (!agent && session) startAgent(*session);

            // In the order of precedence: stop, session change, SAS, update, agent ended.
            pollfd fds[] = {{stopRead, POLLIN, 0},
                            {sessionWatch.monitorFd(), POLLIN, 0},
                            {sessionWatch.fileFd(), POLLIN, 0},
                            {sas.fd(), POLLIN, 0},
                            {updateReady->fd(), POLLIN, 0},
                            {agent ? agent->exitFd : -1, POLLIN, 0}};
            const int n = ::poll(fds, 6, static_cast<int>(serviceLoopTiming().pass.count()));
            if (n < 0 && errno != EINTR) {
                std::this_thread::sleep_for(serviceLoopTiming().pass);
                continue;
            }
            if (ready(fds[0])) {
                updaterStop->set();
                if (agent) stopAgent();
                return;
            }
            if (ready(fds[1]) || ready(fds[2])) {
                sessionWatch.drain();
                continue;
            }
            if (ready(fds[3])) {
                sas.reset();
                sendCtrlAltDel(session);
                continue;
            }
            if (ready(fds[4])) {
                updateReady->reset();
                if (agent) stopAgent();
                std::string result;
                const bool swapped = swapInUpdate(result);
                // A failed swap leaves the old program running: its reason must be found somewhere.
                appendUpdateLog(result);
                if (swapped) {
                    logLine("[service] update swapped in; restarting");
                    std::_Exit(1);
                }
                continue;
            }
            if (ready(fds[5])) {
                const ExitStatus status = agent->process.wait();
                logLine("[service] agent ended (exit " + std::to_string(status.code) + ")");
                agent.reset();
                pollfd stop{stopRead, POLLIN, 0};
                if (::poll(&stop, 1, static_cast<int>(serviceLoopTiming().agentRestart.count())) > 0) {
                    updaterStop->set();
                    return;
                }
            }
        }
    }

private:
    void startAgent(const ConsoleSession& session) {
        SpawnRequest request;
        request.argv = {ownExecutablePath(), "--agent"};
        request.environment = agentEnvironment(session);
        request.newProcessGroup = true;
        // This thread lives as long as the service: a crashed service leaves no agent behind.
        request.parentDeathSignal = SIGKILL;
        std::string error;
        std::optional<ChildProcess> child = spawnProcess(request, error);
        if (!child) {
            logLine("[service] cannot start the agent in session " + session.id + ": " + error);
            return;
        }
        agent = std::make_unique<Agent>();
        agent->exitFd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0));
        agent->process = std::move(*child);
        agent->session = session.id;
        logLine("[service] agent started in session " + session.id + " on " + session.display +
                (session.loginScreen ? " (login screen)" : ""));
    }

    // Asks the agent to stop, ends its whole process group when it does not within the limit, and
    // clears the event for the next agent.
    void stopAgent() {
        agentStop.set();
        if (!agent->process.waitFor(serviceLoopTiming().agentStop)) {
            agent->process.kill(SIGKILL);
            agent->process.wait();
        }
        agent.reset(); // takes what is left of its group with it
        agentStop.reset();
    }

    int stopRead = -1;
    NamedEvent agentStop;
    NamedEvent sas;
    SessionWatch sessionWatch;
    // Shared with the detached updater, which may still run when the loop is gone.
    std::shared_ptr<ManualResetEvent> updateReady = std::make_shared<ManualResetEvent>();
    std::shared_ptr<ManualResetEvent> updaterStop = std::make_shared<ManualResetEvent>();
    std::unique_ptr<Agent> agent;
    std::string loggedUnreachable; // said once for as long as it lasts
};

} // namespace

ServiceLoopTiming& serviceLoopTiming() {
    static ServiceLoopTiming timing;
    return timing;
}

std::string serviceRuntimeDir() {
    return rootPrefix() + "/run/vemka";
}

std::string agentStopEventPath() {
    return serviceRuntimeDir() + "/VemkaAgentStop";
}

std::string sasEventPath() {
    return serviceRuntimeDir() + "/VemkaSendSAS";
}

int serviceMain() {
    prepareDisplayEnvironment();
    ServiceLoop loop;
    if (!loop.setUp()) {
        logLine(std::string("[service] cannot set up the service's events: ") + std::strerror(errno));
        return 1;
    }
    logLine("[service] running");
    loop.run();
    logLine("[service] stopped");
    return 0;
}

int runServiceDispatcher() {
    // Only the service layer starts the service: from a console this is not a service.
    if (!isLocalSystem()) return 1;
    return serviceMain();
}

bool requestSas() {
    const int fd = ::open(sasEventPath().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false; // no service holds the event
    const char one = 1;
    const ssize_t written = ::write(fd, &one, 1);
    const bool set = written == 1 || (written < 0 && errno == EAGAIN);
    ::close(fd);
    return set;
}

void watchAgentStop() {
    const std::string path = agentStopEventPath();
    // The service holds the event open: when nobody reads it, no service runs.
    const int probe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return;
    ::close(probe);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char byte = 0;
        if ((p.revents & POLLIN) && ::read(fd, &byte, 1) == 1) std::_Exit(0);
        if (p.revents & (POLLHUP | POLLERR)) break; // the service is gone
    }
    ::close(fd);
}

void startAgentStopWatcher() {
    std::thread(watchAgentStop).detach();
}

bool protectDataFolder(const std::string& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return ::chown(folder.c_str(), 0, 0) == 0 && ::chmod(folder.c_str(), 0700) == 0;
}
