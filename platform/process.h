// Accounts, the console session and child processes: what Windows tokens, Terminal Services and
// CreateProcessAsUser gave the host.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// An account to act as, from the user database.
struct UserAccount {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    std::string shell;
    std::vector<gid_t> groups; // every group of the account, its primary one included
};

std::optional<UserAccount> userAccount(const std::string& name);
std::optional<UserAccount> userAccount(uid_t uid);

// The graphical session at the console.
struct ConsoleSession {
    std::string id; // logind's session id, or the session file's ID
    UserAccount user;
    std::string display;    // ":0"
    std::string xauthority; // empty when the display needs none we could find
    bool loginScreen = false; // a display manager's greeter: only ever the agent's session
    pid_t process = -1;       // a process of the session run by its user (the session file's PID), or -1
    pid_t leader = -1;        // logind's leader of the session, or -1
};

// None when nobody is at the console; a login screen counts as nobody. With TOVREX_ROOT set only
// $TOVREX_ROOT/run/tovrex/console-session counts; otherwise logind where it runs, else
// /run/tovrex/console-session.
std::optional<ConsoleSession> consoleSession();

// Where the service's agent runs: the console session, else an X11 login screen as the display
// manager's account. When a login screen is there but cannot be reached (a Wayland greeter), none with
// unreachable saying so, the same text for as long as that session lasts.
std::optional<ConsoleSession> agentSession(std::string* unreachable = nullptr);

// Where a window for the console user goes: the console session, or, for a host that is not root and
// finds none, the host's own account with its own DISPLAY and XAUTHORITY (id empty).
std::optional<ConsoleSession> sessionForWindows();
// The host's own account on its own DISPLAY and XAUTHORITY (id empty); none without a display.
std::optional<ConsoleSession> ownDisplaySession();

// The desktop part of what a program started for the session's user sees: DISPLAY, XAUTHORITY,
// XDG_RUNTIME_DIR when it exists, the locale (LANG, LC_*), the input method (XMODIFIERS,
// GTK_IM_MODULE, QT_IM_MODULE) and DBUS_SESSION_BUS_ADDRESS, each only when known. A host running as
// that user gives its own values; otherwise they come from a process of the session, and a locale no
// process gives from the user's choice (AccountsService, ~/.dmrc, /etc/default/locale), else our LANG.
std::vector<std::string> desktopEnvironment(const ConsoleSession& session);

// The environment a program started for the session sees: HOME, USER, LOGNAME, SHELL, PATH, then
// desktopEnvironment.
std::vector<std::string> sessionEnvironment(const ConsoleSession& session);

// How a child ended: code for a normal exit, else the signal (code -1).
struct ExitStatus {
    int code = -1;
    int signal = 0;
};

struct SpawnRequest {
    std::vector<std::string> argv;         // argv[0] is the program's path: no PATH search, no shell
    std::vector<std::string> environment;  // NAME=value, exactly the child's environment
    std::optional<UserAccount> identity;   // groups, gid and uid are set in that order
    bool newProcessGroup = true;           // its own session and process group, killed whole
    std::vector<std::pair<int, int>> keep; // {our descriptor, its number in the child}
    std::string workingDirectory;          // empty: ours
    // Sent to the child when the thread that started it ends (PR_SET_PDEATHSIG): start long-lived
    // children from a thread that lives as long as they may. 0: none.
    int parentDeathSignal = 0;
    // Runs the program under a watcher of its own that outlives nothing of it. The watcher is a child
    // subreaper with this process's identity, started from a thread that lives as long as this process,
    // and in a session of its own. When the program ends, when the handle's kill() asks, or when this
    // process ends however it ends, the watcher kills every process descended from the program, setsid
    // and double forks included, rescans until none is left, and exits. The handle is the watcher's;
    // parentDeathSignal does not apply.
    bool watched = false;
};

// A started child. Standard descriptors not in keep are /dev/null; every other descriptor is closed.
// The child stays unreaped (a zombie once it ends) until this handle goes, so its process group id
// cannot be reused while we may still signal it; the handle's end kills what is left of the group.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Blocks until the child ends.
    ExitStatus wait();
    // None when it is still running after timeout.
    std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout);
    // The whole process group (its grandchildren too), or the child alone without a group of its own.
    // A watched child's watcher is asked to end the program's whole tree, whatever the signal.
    void kill(int signal = SIGKILL);
    // Lets the child run on unsignalled; it is reaped in the background when it ends. The handle is
    // empty afterwards.
    void detach();

private:
    friend std::optional<ChildProcess> spawnProcess(const SpawnRequest& request, std::string& error);
    void release();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool group_ = false;
    bool watched_ = false;
    std::optional<ExitStatus> exit_;
};

// Starts the program. On failure (including a failed exec in the child) none, with error saying the
// step and the system's reason ("exec: No such file or directory").
// errno then holds that reason (ENOENT there).
std::optional<ChildProcess> spawnProcess(const SpawnRequest& request, std::string& error);
