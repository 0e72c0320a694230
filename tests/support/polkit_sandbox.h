// pkexec against a polkit of the test's own (tests/support/polkit-sandbox): a private mount namespace
// with its own system bus and polkit daemon, answering yes or no for the test account.
#pragma once

#include "platform/process.h"
#include "support/test_user.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace polkitsandbox {

// Tests that use the sandbox define POLKIT_SANDBOX as the script's path in the source tree.
inline std::string script() {
    return POLKIT_SANDBOX;
}

// Empty when the sandbox can be made here, else why not.
inline std::string unavailable() {
    if (geteuid() != 0) return "needs root for its mount namespace";
    struct stat st {};
    if (stat("/usr/bin/pkexec", &st) != 0 || !(st.st_mode & S_ISUID)) return "no setuid pkexec";
    for (const char* program : {"/usr/lib/polkit-1/polkitd", "/usr/bin/dbus-daemon", "/usr/bin/gdbus"})
        if (access(program, X_OK) != 0) return std::string("no ") + program;
    if (!testuser::ensure()) return "no test account";
    return {};
}

struct Run {
    ExitStatus status;
    std::string output; // standard output
    std::string errors; // standard error: the sandbox's and the programs' complaints, for failure messages
};

// Runs the command as the test account, its pkexec requests answered yes (allow) or no. The programs
// see consoleSession as the console session file when it is given.
inline Run run(bool allow, const std::vector<std::string>& command, const std::string& consoleSession = {}) {
    Run result;
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    SpawnRequest request;
    request.argv = {"/bin/bash", script()};
    if (!consoleSession.empty())
        request.argv.insert(request.argv.end(), {"--console-session", consoleSession});
    request.argv.insert(request.argv.end(), {allow ? "yes" : "no", testuser::name});
    request.argv.insert(request.argv.end(), command.begin(), command.end());
    request.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    request.keep = {{out[1], 1}, {err[1], 2}};
    std::string error;
    auto child = spawnProcess(request, error);
    close(out[1]);
    close(err[1]);
    if (child) {
        // Both at once: a full pipe on one side must not stall the other.
        pollfd ends[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        std::string* texts[2] = {&result.output, &result.errors};
        while (ends[0].fd >= 0 || ends[1].fd >= 0) {
            if (poll(ends, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (ends[i].fd < 0 || ends[i].revents == 0) continue;
                char buffer[4096];
                const ssize_t n = read(ends[i].fd, buffer, sizeof buffer);
                if (n > 0)
                    texts[i]->append(buffer, static_cast<std::size_t>(n));
                else if (n == 0 || errno != EINTR)
                    ends[i].fd = -1;
            }
        }
        result.status = child->wait();
    } else {
        result.errors = error;
    }
    close(out[0]);
    close(err[0]);
    return result;
}

} // namespace polkitsandbox
