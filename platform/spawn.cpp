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
#include <cstring>
#include <thread>

namespace {

// What the child reports through the close-on-exec pipe when a step fails: nothing arrives once exec
// has succeeded.
enum class Step : int { descriptors, session, groups, gid, uid, directory, exec };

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
      exit_(std::exchange(other.exit_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        group_ = other.group_;
        exit_ = std::exchange(other.exit_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    release();
}

void ChildProcess::release() {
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
        std::thread([pid = pid_] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
    if (pidfd_ >= 0) close(pidfd_);
    pid_ = -1;
    pidfd_ = -1;
    exit_.reset();
}

void ChildProcess::kill(int signal) {
    if (pid_ <= 0) return;
    if (group_) ::kill(-pid_, signal);
    ::kill(pid_, signal);
}

std::optional<ChildProcess> spawnProcess(const SpawnRequest& request, std::string& error) {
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
    plan.parentDeathSignal = request.parentDeathSignal;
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
    if (pid == 0) becomeProgram(plan);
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
    child.group_ = request.newProcessGroup;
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
