// The program the spawn tests start: it reports what it was given on its standard output.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

void put(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(1, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// "N -> target" for every open descriptor but the one listing them.
void descriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    std::string out;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == dirfd(dir)) continue;
        char target[PATH_MAX] = {};
        const ssize_t n =
            readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target, sizeof target - 1);
        out +=
            std::to_string(fd) + " -> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
    }
    closedir(dir);
    put(out);
}

void statusLines() {
    std::ifstream in("/proc/self/status");
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) out += line + "\n";
    put(out);
}

void identity() {
    std::vector<gid_t> groups(256);
    const int n = getgroups(static_cast<int>(groups.size()), groups.data());
    std::string out = std::to_string(getuid()) + " " + std::to_string(geteuid()) + " " +
                      std::to_string(getgid()) + " " + std::to_string(getegid()) +
                      " pgid=" + std::to_string(getpgid(0)) + " sid=" + std::to_string(getsid(0)) + " groups";
    for (int i = 0; i < n; ++i)
        out += " " + std::to_string(groups[static_cast<std::size_t>(i)]);
    put(out + "\n");
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "args") {
        for (int i = 0; i < argc; ++i)
            put(std::string(argv[i]) + '\0');
    } else if (mode == "env") {
        for (char** e = environ; *e; ++e)
            put(std::string(*e) + '\0');
    } else if (mode == "fds") {
        descriptors();
    } else if (mode == "signals") {
        statusLines();
    } else if (mode == "ids") {
        identity();
    } else if (mode == "cwd") {
        char here[PATH_MAX] = {};
        put(getcwd(here, sizeof here) ? here : "?");
    } else if (mode == "sleep") {
        put("ready\n");
        for (;;)
            pause();
    } else if (mode == "grandchild") {
        const pid_t child = fork();
        if (child == 0) {
            for (;;)
                pause();
        }
        put(std::to_string(child) + "\n");
        for (;;)
            pause();
    } else if (mode == "exit") {
        return argc > 2 ? std::atoi(argv[2]) : 0;
    }
    return 0;
}
