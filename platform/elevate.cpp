// Elevation through pkexec, in place of the "runas" verb. pkexec asks polkit whether its parent may run
// the program as root, then becomes that program (same process): its exit code arrives only when the
// program ends, so the start is seen instead as the end of its standard output while it still runs.
#include "platform/elevate.h"
#include "platform/internal.h"
#include "platform/platform.h"
#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

extern char** environ;

namespace {

constexpr const char* systemPkexec = "/usr/bin/pkexec";

// pkexec passes on only the locale, the terminal and the display, and refuses to run at all for a SHELL
// missing from /etc/shells or a kept value with "/..", "%" or an unprintable byte. The elevated program
// needs the locale alone: nothing else of the caller's environment can stop it.
bool localeVariable(const std::string& entry) {
    const std::size_t equals = entry.find('=');
    const std::string name = entry.substr(0, equals);
    if (equals == std::string::npos || !(name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0))
        return false;
    const std::string value = entry.substr(equals + 1);
    if (value.find("/..") != std::string::npos || value.find('%') != std::string::npos) return false;
    return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

std::vector<std::string> environmentForPkexec() {
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry)
        if (localeVariable(*entry)) env.emplace_back(*entry);
    return env;
}

// The name the kernel keeps for a process: the file it last started, cut to 15 bytes. Anyone may read
// it, even for a process that has become root's.
std::optional<std::string> processName(pid_t pid) {
    std::string stat;
    if (!platform_detail::readSmallFile("/proc/" + std::to_string(pid) + "/stat", stat, 4096))
        return std::nullopt;
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    return stat.substr(open + 1, close - open - 1);
}

std::string kernelName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return path.substr(slash == std::string::npos ? 0 : slash + 1, 15);
}

void drain(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        return;
    }
}

} // namespace

Elevation restartElevated(const std::vector<std::string>& arguments) {
    return restartElevatedWith(systemPkexec, arguments);
}

Elevation restartElevatedWith(const std::string& pkexec, const std::vector<std::string>& arguments) {
    // The path the program started from: after an update it holds the new program.
    const std::string program = ownExecutablePath();
    if (program.empty()) return Elevation::Failed;
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) return Elevation::Failed;
    SpawnRequest request;
    request.argv = {pkexec, program};
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.environment = environmentForPkexec();
    request.keep = {{output[1], STDOUT_FILENO}};
    std::string error;
    std::optional<ChildProcess> child = spawnProcess(request, error);
    close(output[1]);
    if (!child) {
        close(output[0]);
        return Elevation::Failed;
    }
    // Whatever the program writes before it moves its output to its log is not ours to keep.
    drain(output[0]);
    close(output[0]);
    // The output also ends when pkexec itself exits, a moment before the exit can be seen: a process
    // still under pkexec's name is on its way out.
    std::optional<ExitStatus> status = child->waitFor(std::chrono::milliseconds(0));
    if (!status && processName(child->pid()) == kernelName(pkexec)) status = child->wait();
    Elevation result = Elevation::Started;
    if (status && (status->code == 126 || status->code == 127)) result = Elevation::Declined;
    // The elevated program, and anything it started, lives on without us.
    child->detach();
    return result;
}
