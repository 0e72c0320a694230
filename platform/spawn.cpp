// Starting programs from a threaded process. Everything the child needs is prepared before the fork;
// between fork and exec the child makes only async-signal-safe system calls.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// What the child reports through the close-on-exec pipe when a step fails: nothing arrives once exec
// has succeeded.
enum class Step : int { descriptors, session, groups, gid, uid, directory, exec, watcher };

const char* stepName(Step step) {
    switch (step) {
    case Step::descriptors:
        return "descriptors";
    case Step::session:
        return "setsid";
    case Step::groups:
        return "setgroups";
    case Step::gid:
        return "setgid";
    case Step::uid:
        return "setuid";
    case Step::directory:
        return "chdir";
    case Step::exec:
        return "exec";
    case Step::watcher:
        return "watcher";
    }
    return "spawn";
}

struct Failure {
    int step;
    int error;
};

// Everything the child touches, laid out before the fork.
struct Plan {
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::vector<int> sources;    // our descriptors to keep
    std::vector<int> targets;    // their numbers in the child
    std::vector<int> keptSorted; // targets and 0..2, sorted, unique
    int high = 3;                // first number above every descriptor the plan names
    int devNull = -1;
    int report = -1; // write end of the close-on-exec pipe
    const char* directory = nullptr;
    bool newSession = false;
    int parentDeathSignal = 0;
    pid_t parent = 0;
    bool setIdentity = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    int maxDescriptor = 1024; // for a kernel without close_range
};

[[noreturn]] void fail(int fd, Step step) {
    const Failure failure{static_cast<int>(step), errno};
    ssize_t ignored = write(fd, &failure, sizeof failure);
    (void)ignored;
    _exit(127);
}

void closeFrom(int first, int last, int maxDescriptor) {
    if (first > last) return;
    if (syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) == 0) return;
    const int end = std::min(last, maxDescriptor);
    for (int fd = first; fd <= end; ++fd)
        close(fd);
}

// The identity changes as bare system calls. libc's wrappers apply them to every thread the process
// had (setxid): in the child that means waiting on the parent's thread list, forever for a thread
// that was being started at the fork, or on a lock another parent thread held then.
#ifdef SYS_setgroups32
constexpr long setgroupsCall = SYS_setgroups32, setresgidCall = SYS_setresgid32,
               setresuidCall = SYS_setresuid32;
#else
constexpr long setgroupsCall = SYS_setgroups, setresgidCall = SYS_setresgid, setresuidCall = SYS_setresuid;
#endif

bool becomeIdentity(const Plan& plan, Step& failed) {
    failed = Step::groups;
    if (syscall(setgroupsCall, plan.groups.size(), plan.groups.data()) != 0) return false;
    failed = Step::gid;
    if (syscall(setresgidCall, plan.gid, plan.gid, plan.gid) != 0) return false;
    failed = Step::uid;
    return syscall(setresuidCall, plan.uid, plan.uid, plan.uid) == 0;
}

// Runs in the child: async-signal-safe calls only, no allocation, no locks.
[[noreturn]] void becomeProgram(const Plan& plan) {
    // The report pipe and /dev/null move above every number the plan names, then each kept
    // descriptor goes there too, so no dup2 below can overwrite a source still needed.
    const int report = fcntl(plan.report, F_DUPFD_CLOEXEC, plan.high);
    if (report < 0) _exit(127);
    const int devNull = fcntl(plan.devNull, F_DUPFD_CLOEXEC, plan.high);
    if (devNull < 0) fail(report, Step::descriptors);
    int moved[64];
    const std::size_t count = plan.sources.size();
    for (std::size_t i = 0; i < count; ++i) {
        moved[i] = fcntl(plan.sources[i], F_DUPFD_CLOEXEC, plan.high);
        if (moved[i] < 0) fail(report, Step::descriptors);
    }
    for (int standard = 0; standard < 3; ++standard)
        if (dup2(devNull, standard) < 0) fail(report, Step::descriptors);
    for (std::size_t i = 0; i < count; ++i)
        if (dup2(moved[i], plan.targets[i]) < 0) fail(report, Step::descriptors);
    // Close everything else: the gaps between kept numbers, then all above them except the report.
    int next = 0;
    for (int kept : plan.keptSorted) {
        closeFrom(next, kept - 1, plan.maxDescriptor);
        next = kept + 1;
    }
    closeFrom(next, report - 1, plan.maxDescriptor);
    closeFrom(report + 1, INT_MAX, plan.maxDescriptor);

    if (plan.newSession && setsid() < 0) fail(report, Step::session);
    Step failed = Step::groups;
    if (plan.setIdentity && !becomeIdentity(plan, failed)) fail(report, failed);
    if (plan.directory && chdir(plan.directory) != 0) fail(report, Step::directory);
    // After the identity change, which clears it; a parent already gone would never send it.
    if (plan.parentDeathSignal != 0) {
        if (prctl(PR_SET_PDEATHSIG, plan.parentDeathSignal) != 0) fail(report, Step::session);
        if (getppid() != plan.parent) _exit(127);
    }

    // Dispositions back to default (exec keeps ignored ones), then the mask the parent blocked.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal)
        sigaction(signal, &standard, nullptr); // SIGKILL, SIGSTOP and libc's own refuse; that is fine
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    execve(plan.argv[0], plan.argv.data(), plan.envp.data());
    fail(report, Step::exec);
}

// The watcher's parts run in a fork of a threaded process that never execs: system calls only.

bool isDigits(const char* text) {
    if (*text == 0) return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

// The parent pid from /proc/<pid>/stat, 0 when it cannot be read: the field after the state, which
// follows the last ')' of the command name.
pid_t parentOf(const char* pid) {
    char path[64] = "/proc/";
    std::size_t at = 6;
    for (const char* p = pid; *p && at < sizeof path - 6; ++p)
        path[at++] = *p;
    std::memcpy(path + at, "/stat", 6);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char stat[512];
    const ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0) return 0;
    stat[n] = 0;
    const char* paren = nullptr;
    for (const char* p = stat; *p; ++p)
        if (*p == ')') paren = p;
    if (!paren || paren[1] != ' ' || paren[2] == 0 || paren[3] != ' ') return 0;
    pid_t parent = 0;
    for (const char* p = paren + 4; *p >= '0' && *p <= '9'; ++p)
        parent = parent * 10 + (*p - '0');
    return parent;
}

// Sends SIGKILL to every child of this process (an orphaned descendant becomes one, since the watcher
// is a subreaper); true when one was found.
bool killChildren(pid_t self) {
    const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return false;
    bool found = false;
    alignas(8) char entries[8192];
    for (;;) {
        const long n = syscall(SYS_getdents64, proc, entries, sizeof entries);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            struct Entry {
                uint64_t inode;
                int64_t offset;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const auto* entry = reinterpret_cast<const Entry*>(entries + at);
            at += entry->length;
            if (!isDigits(entry->name) || parentOf(entry->name) != self) continue;
            pid_t pid = 0;
            for (const char* p = entry->name; *p; ++p)
                pid = pid * 10 + (*p - '0');
            ::kill(pid, SIGKILL);
            found = true;
        }
    }
    close(proc);
    return found;
}

void nap(long nanoseconds) {
    timespec pause{0, nanoseconds};
    nanosleep(&pause, nullptr);
}

// Kills and reaps until no child is left. A child is reaped only after the scan that signalled it, so
// its pid cannot have been reused by then; one that cannot be signalled (a setuid program under a
// watcher that is not root) is waited for.
void endTree(pid_t self) {
    for (;;) {
        const bool found = killChildren(self);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) return;
        nap(found ? 1000000 : 20000000);
    }
}

// The watcher: starts the program, waits for its end, a SIGTERM or its own parent's end, then ends the
// program's whole tree and exits with the program's status. Every signal is blocked here (spawnProcess
// blocked them before the fork); the ones it acts on are taken with sigtimedwait.
[[noreturn]] void becomeWatcher(const Plan& plan) {
    if (setsid() < 0) fail(plan.report, Step::watcher);
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail(plan.report, Step::watcher);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int signal : {SIGCHLD, SIGTERM, SIGHUP, SIGINT})
        sigaction(signal, &standard, nullptr);
    // SIGTERM can be taken, so the tree is ended on the way out; the parent may be gone already.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(plan.report, Step::watcher);
    if (getppid() != plan.parent) _exit(127);
    const pid_t program = _Fork();
    if (program == 0) becomeProgram(plan);
    if (program < 0) fail(plan.report, Step::watcher);
    // The program's report and its descriptors are its own now.
    closeFrom(0, INT_MAX, plan.maxDescriptor);
    const pid_t self = getpid();
    sigset_t wanted;
    sigemptyset(&wanted);
    for (int signal : {SIGCHLD, SIGTERM, SIGHUP, SIGINT})
        sigaddset(&wanted, signal);
    int status = 0;
    bool ended = false;
    while (!ended) {
        timespec second{1, 0};
        const int got = sigtimedwait(&wanted, nullptr, &second);
        if (got == SIGTERM || got == SIGHUP || got == SIGINT || getppid() != plan.parent) break;
        for (pid_t reaped; (reaped = waitpid(-1, &status, WNOHANG)) > 0;)
            if (reaped == program) ended = true;
    }
    if (!ended) status = SIGTERM; // as if the program had been terminated
    endTree(self);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : SIGTERM));
}

// Watchers are forked here: PR_SET_PDEATHSIG fires when the forking thread ends, so that thread lives as
// long as the process. Its state is never destroyed, so no exit-time destructor races it.
class SpawnerThread {
public:
    static SpawnerThread& instance() {
        static SpawnerThread* spawner = new SpawnerThread;
        return *spawner;
    }

    static bool isCurrent() { return current; }

    // Runs the task there and waits for it; what it throws is thrown here.
    void run(const std::function<void()>& task) {
        std::mutex doneMutex;
        std::condition_variable doneChanged;
        bool done = false;
        std::exception_ptr failure;
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back([&] {
                try {
                    task();
                } catch (...) {
                    failure = std::current_exception();
                }
                std::lock_guard doneLock(doneMutex);
                done = true;
                doneChanged.notify_one();
            });
        }
        changed_.notify_one();
        std::unique_lock lock(doneMutex);
        doneChanged.wait(lock, [&] { return done; });
        if (failure) std::rethrow_exception(failure);
    }

private:
    SpawnerThread() {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        current = true;
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !tasks_.empty(); });
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    static inline thread_local bool current = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
};

int openPidfd(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

ExitStatus statusOf(const siginfo_t& info) {
    ExitStatus status;
    if (info.si_code == CLD_EXITED)
        status.code = info.si_status;
    else
        status.signal = info.si_status;
    return status;
}

std::string systemText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

} // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)), group_(other.group_),
      watched_(other.watched_), exit_(std::exchange(other.exit_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        group_ = other.group_;
        watched_ = other.watched_;
        exit_ = std::exchange(other.exit_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    release();
}

void ChildProcess::release() {
    if (pid_ > 0 && watched_) {
        // The watcher may wait on a process it cannot signal; nobody waits for it here.
        kill(SIGTERM);
        detach();
        return;
    }
    if (pid_ > 0) {
        kill(SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (pidfd_ >= 0) close(pidfd_);
    pid_ = -1;
    pidfd_ = -1;
    exit_.reset();
}

ExitStatus ChildProcess::wait() {
    std::optional<ExitStatus> status;
    while (!status)
        status = waitFor(std::chrono::hours(24));
    return *status;
}

std::optional<ExitStatus> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
    if (exit_) return exit_;
    if (pid_ <= 0) return ExitStatus{};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // WNOWAIT: the zombie keeps the process group id ours until the handle goes.
        siginfo_t info{};
        const int waited = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (waited == 0 && info.si_pid == pid_) {
            exit_ = statusOf(info);
            return exit_;
        }
        // Reaped behind our back (SIGCHLD ignored): it has ended, how is not known.
        if (waited < 0 && errno == ECHILD) {
            exit_ = ExitStatus{};
            return exit_;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        const int wait = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        if (pidfd_ >= 0) {
            pollfd fd{pidfd_, POLLIN, 0};
            poll(&fd, 1, wait);
        } else {
            // Without pidfds (kernels before 5.3) a short nap stands in for the readiness.
            poll(nullptr, 0, std::min(wait, 10));
        }
    }
}

void ChildProcess::detach() {
    if (pid_ > 0) {
        try {
            std::thread([pid = pid_] {
                int status = 0;
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        } catch (const std::system_error&) {
            // No thread to reap it: it stays a zombie until this process ends, which harms nobody.
        }
    }
    if (pidfd_ >= 0) close(pidfd_);
    pid_ = -1;
    pidfd_ = -1;
    exit_.reset();
}

void ChildProcess::kill(int signal) {
    if (pid_ <= 0) return;
    if (watched_) {
        ::kill(pid_, SIGTERM);
        return;
    }
    if (group_) ::kill(-pid_, signal);
    ::kill(pid_, signal);
}

std::optional<ChildProcess> spawnProcess(const SpawnRequest& request, std::string& error) {
    if (request.watched && !SpawnerThread::isCurrent()) {
        std::optional<ChildProcess> child;
        int failure = 0;
        try {
            SpawnerThread::instance().run([&] {
                child = spawnProcess(request, error);
                failure = errno;
            });
        } catch (const std::system_error& e) { // no thread for the watchers
            error = std::string("watcher: ") + e.what();
            errno = e.code().value();
            return std::nullopt;
        }
        errno = failure;
        return child;
    }
    error.clear();
    if (request.argv.empty() || request.argv[0].empty()) {
        error = "exec: no program";
        errno = ENOENT;
        return std::nullopt;
    }
    for (const auto& text : request.argv)
        if (text.find('\0') != std::string::npos) {
            error = "exec: argument contains a NUL";
            errno = EINVAL;
            return std::nullopt;
        }
    if (request.keep.size() > 64) {
        error = "descriptors: too many to keep";
        errno = EMFILE;
        return std::nullopt;
    }

    Plan plan;
    std::vector<std::string> argv = request.argv;
    std::vector<std::string> envp = request.environment;
    for (auto& a : argv)
        plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    for (auto& e : envp)
        plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
    plan.keptSorted = {0, 1, 2};
    for (const auto& [source, target] : request.keep) {
        if (source < 0 || target < 0 || fcntl(source, F_GETFD) < 0) {
            error = "descriptors: bad descriptor " + std::to_string(source);
            errno = EBADF;
            return std::nullopt;
        }
        plan.sources.push_back(source);
        plan.targets.push_back(target);
        plan.keptSorted.push_back(target);
        plan.high = std::max({plan.high, source + 1, target + 1});
    }
    std::sort(plan.keptSorted.begin(), plan.keptSorted.end());
    plan.keptSorted.erase(std::unique(plan.keptSorted.begin(), plan.keptSorted.end()), plan.keptSorted.end());
    if (request.identity) {
        plan.setIdentity = true;
        plan.uid = request.identity->uid;
        plan.gid = request.identity->gid;
        plan.groups = request.identity->groups;
        if (plan.groups.empty()) plan.groups.push_back(plan.gid);
    }
    plan.newSession = request.newProcessGroup;
    plan.parentDeathSignal = request.watched ? 0 : request.parentDeathSignal;
    plan.parent = getpid();
    if (!request.workingDirectory.empty()) plan.directory = request.workingDirectory.c_str();
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        plan.maxDescriptor = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));

    plan.devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    int pipeFds[2];
    if (plan.devNull < 0 || pipe2(pipeFds, O_CLOEXEC) != 0) {
        const int failed = errno;
        error = "descriptors: " + systemText(failed);
        if (plan.devNull >= 0) close(plan.devNull);
        errno = failed;
        return std::nullopt;
    }
    plan.report = pipeFds[1];
    plan.high = std::max({plan.high, plan.devNull + 1, pipeFds[0] + 1, pipeFds[1] + 1});

    // No handler of ours may run in the child before its dispositions are reset.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    // _Fork runs no fork handlers: other libraries' handlers are not async-signal-safe.
    const pid_t pid = _Fork();
    if (pid == 0) {
        if (request.watched) becomeWatcher(plan);
        becomeProgram(plan);
    }
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    close(pipeFds[1]);
    close(plan.devNull);
    if (pid < 0) {
        close(pipeFds[0]);
        error = "fork: " + systemText(forkError);
        errno = forkError;
        return std::nullopt;
    }

    Failure failure{};
    std::size_t got = 0;
    while (got < sizeof failure) {
        const ssize_t n = read(pipeFds[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(pipeFds[0]);

    ChildProcess child;
    child.pid_ = pid;
    child.group_ = request.newProcessGroup && !request.watched;
    child.watched_ = request.watched;
    if (got == sizeof failure) {
        error = std::string(stepName(static_cast<Step>(failure.step))) + ": " + systemText(failure.error);
        child.release(); // reaped before errno is set, so nothing after it can change errno
        errno = failure.error;
        return std::nullopt;
    }
    if (got != 0) {
        error = "spawn: broken report";
        child.release();
        errno = EPROTO;
        return std::nullopt;
    }
    child.pidfd_ = openPidfd(pid);
    return child;
}
