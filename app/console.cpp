#include "app/console.h"

#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A piped line longer than this is cut; the rest of that line is dropped.
constexpr std::size_t maxPipedLine = 64 * 1024;
// A terminal read takes at most this many UTF-16 units, as one console read does.
constexpr std::size_t maxConsoleUnits = 511;

bool readByte(int fd, char& c) {
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

void writeOut(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Bytes one at a time, so what is not taken stays in the terminal for the next read.
std::string readTerminalLine() {
    std::string line;
    std::size_t units = 0;
    int pending = 0; // continuation bytes still expected in the current character
    char c;
    while (readByte(STDIN_FILENO, c)) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '\n') break;
        line.push_back(c);
        if (pending > 0 && (b & 0xC0) == 0x80) {
            --pending;
        } else {
            pending = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
            units += b >= 0xF0 ? 2 : 1;
        }
        if (pending == 0 && units >= maxConsoleUnits) break;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    return repairUtf8(line);
}

std::string readPipedLine() {
    std::string line;
    char c;
    while (readByte(STDIN_FILENO, c) && c != '\n')
        if (line.size() < maxPipedLine) line.push_back(c);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

termios savedMode{};

// Ctrl+C at a hidden prompt must not leave the terminal without echo.
void restoreAndRaise(int sig) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// A root run logs into the invoking user's own folder, where that user may have put anything: a link,
// a second name of a file of root's, a FIFO that nobody reads. Only a file of its own is appended to;
// anything else is replaced by a new file. The log then belongs to the folder's owner.
int openLogFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    bool replace = fd < 0 && (errno == ELOOP || errno == ENXIO);
    struct stat info {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1)) {
        ::close(fd);
        fd = -1;
        replace = true;
    }
    if (replace) {
        ::unlink(path.c_str());
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) return -1;
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::fcntl(fd, F_SETFL, O_APPEND) != 0) {
        ::close(fd);
        return -1;
    }
    giveToFolderOwner(fd, folder); // a log kept as root's is still a log
    return fd;
}

} // namespace

// The terminal already decides its encoding; the program's text is UTF-8 bytes throughout.
void setConsoleUtf8() {}

std::string readConsoleLine(bool echo) {
    termios old{};
    if (::tcgetattr(STDIN_FILENO, &old) != 0) return readPipedLine();
    const bool hide = !echo;
    const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction previous[3]{};
    if (hide) {
        savedMode = old;
        struct sigaction restore {};
        restore.sa_handler = restoreAndRaise;
        sigemptyset(&restore.sa_mask);
        for (int i = 0; i < 3; ++i)
            ::sigaction(signals[i], &restore, &previous[i]);
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line = readTerminalLine();
    if (hide) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
        for (int i = 0; i < 3; ++i)
            ::sigaction(signals[i], &previous[i], nullptr);
        writeOut("\n");
    }
    return line;
}

std::string promptLine(const std::string& prompt) {
    writeOut(prompt);
    return readConsoleLine(true);
}

std::string promptHidden(const std::string& prompt) {
    writeOut(prompt);
    return readConsoleLine(false);
}

void setConsoleTitle(const std::string& text) {
    if (!::isatty(STDOUT_FILENO)) return;
    std::string clean;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) clean.push_back(c);
    writeOut("\033]0;" + clean + "\007");
}

void waitForEnter() {
    writeOut("\n按 Enter 結束...");
    readConsoleLine(true);
}

void redirectOutputToLogFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 5242880)
        ::unlink(path.c_str());
    int fd = openLogFile(path);
    if (fd < 0) return;
    if (fd <= STDERR_FILENO) {
        // Descriptor 1 or 2 was closed at start; move the file above them first.
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(fd);
        if (moved < 0) return;
        fd = moved;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    std::cout.setf(std::ios::unitbuf);
}
