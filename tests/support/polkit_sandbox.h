// pkexec against a polkit of the test's own (tests/support/polkit-sandbox): a private mount namespace
// with its own system bus and polkit daemon, answering yes or no for the test account.
#pragma once

#include "platform/process.h"
#include "support/test_user.h"

#include <fcntl.h>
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
    std::string output; // standard output and error together
};

// Runs the command as the test account, its pkexec requests answered yes (allow) or no. The programs
// see consoleSession as the console session file when it is given.
inline Run run(bool allow, const std::vector<std::string>& command, const std::string& consoleSession = {}) {
    Run result;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    SpawnRequest request;
    request.argv = {"/bin/bash", script()};
    if (!consoleSession.empty())
        request.argv.insert(request.argv.end(), {"--console-session", consoleSession});
    request.argv.insert(request.argv.end(), {allow ? "yes" : "no", testuser::name});
    request.argv.insert(request.argv.end(), command.begin(), command.end());
    request.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    request.keep = {{out[1], 1}, {out[1], 2}};
    std::string error;
    auto child = spawnProcess(request, error);
    close(out[1]);
    if (!child) {
        close(out[0]);
        result.output = error;
        return result;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    result.status = child->wait();
    return result;
}

} // namespace polkitsandbox
