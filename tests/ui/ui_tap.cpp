// Stands between a copy of tovrex in a test folder and its windows: runs that program's window mode
// ("tovrex --ui" beside it) on a socket of its own, passes every byte both ways, and appends
// what the host sends to "ui-record" beside it, so a test can read what each window was told.
#include "own_folder.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) return write(fd, data, size) == static_cast<ssize_t>(size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int host = -1;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--fd=", 5) == 0) host = std::atoi(argv[i] + 5);
    if (host < 0) return 64;
    const std::string folder = ownFolder();
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return 70;
    const std::string real = folder + "/tovrex";
    const pid_t child = fork();
    if (child == 0) {
        dup2(ends[1], 3);
        for (int fd : {host, ends[0], ends[1]})
            if (fd != 3) close(fd);
        execl(real.c_str(), real.c_str(), "--ui", "--fd=3", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ends[1]);
    const int record = open((folder + "/ui-record").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pollfd sides[2] = {{host, POLLIN, 0}, {ends[0], POLLIN, 0}};
    for (bool open = true; open;) {
        if (poll(sides, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2 && open; ++i) {
            if (!sides[i].revents) continue;
            char buffer[65536];
            const ssize_t n = read(sides[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                open = false;
                break;
            }
            const std::size_t size = static_cast<std::size_t>(n);
            if (i == 0 && record >= 0 && !writeAll(record, buffer, size)) open = false;
            if (!writeAll(i == 0 ? ends[0] : host, buffer, size)) open = false;
        }
    }
    close(ends[0]);
    close(host);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
