#include "support/xvfb.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

constexpr int attempts = 5;
constexpr int childDisplayFd = 3; // where Xvfb finds the pipe: "-displayfd 3"

// Moves fd above the ones a child sets up (0-3), so that no dup2 there lands on another of them.
int moveHigh(int fd) {
    if (fd < 0) return -1;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    return high;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Binds the abstract socket name an X server listens on for that display number; Xvfb -displayfd
// passes over a number whose name is bound already.
int reserve(const std::string& number) {
    const std::string name = "/tmp/.X11-unix/X" + number;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (number.empty() || name.size() + 1 > sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    int fd = moveHigh(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

int waitExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

Xvfb::Xvfb(const std::string& screen, const std::vector<std::string>& extraArgs) {
    if (!start(screen, extraArgs)) throw std::runtime_error("Xvfb did not start");
    exportDisplay();
}

Xvfb::~Xvfb() {
    end();
    release();
}

bool Xvfb::start(const std::string& screen, const std::vector<std::string>& extraArgs,
                 std::chrono::milliseconds timeout) {
    end();
    release();
    std::vector<std::string> argv = {"Xvfb",     "-displayfd", std::to_string(childDisplayFd),
                                     "-noreset", "-nolisten",  "tcp",
                                     "-screen",  "0",          screen};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    // Servers of other tests starting at the same moment can race for a display number.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (startOnce(argv, timeout)) return true;
        usleep(50000 * (attempt + 1));
    }
    std::fprintf(stderr, "Xvfb did not start with screen %s\n", screen.c_str());
    return false;
}

bool Xvfb::startOnce(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    int readFd = moveHigh(fds[0]);
    int writeFd = moveHigh(fds[1]);
    int devnull = moveHigh(open("/dev/null", O_RDWR | O_CLOEXEC));
    std::vector<std::string> strings = args;
    std::vector<char*> argv = pointers(strings);
    pid_t pid = readFd >= 0 && writeFd >= 0 && devnull >= 0 ? fork() : -1;
    if (pid == 0) { // nothing but dup2 and exec: other threads may hold locks
        // Its stderr lists every display number it finds taken.
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        dup2(writeFd, childDisplayFd);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    for (int fd : {writeFd, devnull})
        if (fd >= 0) close(fd);
    if (pid < 0) {
        if (readFd >= 0) close(readFd);
        return false;
    }
    pid_ = pid;
    // Kept open while the server lives: it writes the number and the line break separately, and a
    // closed pipe at either write ends it.
    displayFd_ = readFd;

    std::string text;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{displayFd_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char chunk[64];
        ssize_t n = read(displayFd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // the server ended: it lost the race or could not start
        text.append(chunk, static_cast<std::size_t>(n));
    }
    auto newline = text.find('\n');
    std::string number = newline == std::string::npos ? "" : text.substr(0, newline);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        end();
        return false;
    }
    display_ = ":" + number;
    return true;
}

void Xvfb::exportDisplay() const {
    setenv("DISPLAY", display_.c_str(), 1);
}

int Xvfb::run(const std::vector<std::string>& args) const {
    return runCapturing(args, nullptr);
}

std::string Xvfb::output(const std::vector<std::string>& args) const {
    std::string out;
    return runCapturing(args, &out) == 0 ? out : std::string();
}

int Xvfb::runCapturing(const std::vector<std::string>& args, std::string* out) const {
    if (args.empty()) return -1;
    std::vector<std::string> strings = args;
    std::vector<char*> argv = pointers(strings);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    env.push_back("DISPLAY=" + display_);
    std::vector<char*> envp = pointers(env);
    int devnull = moveHigh(open("/dev/null", O_RDWR | O_CLOEXEC));
    int pipeEnds[2] = {-1, -1};
    if (out && pipe2(pipeEnds, O_CLOEXEC) == 0) {
        pipeEnds[0] = moveHigh(pipeEnds[0]);
        pipeEnds[1] = moveHigh(pipeEnds[1]);
    }
    const int stdoutFd = out ? pipeEnds[1] : devnull;
    if (devnull < 0 || stdoutFd < 0) {
        for (int fd : {devnull, pipeEnds[0], pipeEnds[1]})
            if (fd >= 0) close(fd);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) { // nothing but dup2 and exec: other threads may hold locks
        dup2(devnull, 0);
        dup2(stdoutFd, 1);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(devnull);
    if (out) {
        close(pipeEnds[1]);
        char buffer[4096];
        for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            out->append(buffer, static_cast<std::size_t>(n));
        }
        close(pipeEnds[0]);
    }
    return pid < 0 ? -1 : waitExit(pid);
}

void Xvfb::stop() {
    end(true);
}

void Xvfb::release() {
    if (reservation_ >= 0) close(reservation_);
    reservation_ = -1;
}

void Xvfb::end(bool keepNumber) {
    const std::string number = display_.empty() ? "" : display_.substr(1);
    keepNumber = keepNumber && pid_ > 0 && !number.empty() && reservation_ < 0;
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        bool gone = false;
        // Taking the name the moment the server lets go of it leaves the others no time to take it.
        for (int i = 0; i < 5000 && !gone; ++i) {
            if (keepNumber && reservation_ < 0) reservation_ = reserve(number);
            pid_t r = waitpid(pid_, &status, WNOHANG);
            gone = r == pid_ || (r < 0 && errno != EINTR);
            if (!gone) usleep(1000);
        }
        if (!gone) {
            kill(pid_, SIGKILL);
            waitExit(pid_);
        }
        pid_ = -1;
        if (keepNumber && reservation_ < 0) reservation_ = reserve(number);
    }
    if (displayFd_ >= 0) close(displayFd_);
    displayFd_ = -1;
    display_.clear();
}

} // namespace testsupport
