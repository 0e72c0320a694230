// Real unprivileged accounts for tests that need another identity (CI runs as root), a plain one and
// one in sudo. Made once per machine with useradd; test processes that run at the same time take turns
// through a lock file.
#pragma once

#include "platform/process.h"
#include "support/lock_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace testuser {

inline constexpr const char* name = "tovrex-tester";
inline constexpr const char* extraGroup = "tovrex-testers"; // a supplementary group of the account
// A second account, a member of sudo: an administrator of the machine.
inline constexpr const char* administratorName = "tovrex-admin";

inline bool accountExists(const char* account) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    return getpwnam_r(account, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

inline bool exists() {
    return accountExists(name);
}

// True when the account exists afterwards, made with its group when missing; only root can make it.
inline bool ensureAccount(const char* account, const char* group) {
    if (accountExists(account)) return true;
    if (geteuid() != 0) return false;
    std::string error;
    const int lock = testsupport::lockWithDeadline("/tmp/tovrex-test-user.lock", std::chrono::seconds(60), error);
    if (lock < 0) {
        std::fprintf(stderr, "test account %s: %s\n", account, error.c_str());
        return false;
    }
    if (!accountExists(account)) {
        const std::string makeGroup =
            std::string("getent group ") + group + " >/dev/null || groupadd " + group + " >/dev/null 2>&1";
        const std::string makeUser = std::string("useradd --create-home --shell /bin/sh --groups ") + group +
                                     " " + account + " >/dev/null 2>&1";
        (void)!std::system(makeGroup.c_str());
        (void)!std::system(makeUser.c_str());
    }
    close(lock);
    return accountExists(account);
}

inline bool ensure() {
    return ensureAccount(name, extraGroup);
}

inline bool ensureAdministrator() {
    return ensureAccount(administratorName, "sudo");
}

// A copy of a program of the build tree that the account can run: the tree may sit below a folder
// only root may enter (a checkout in a private temporary folder, or in root's home). The copies live in
// one folder per test process, removed at exit.
inline std::string reachableCopy(const std::string& program) {
    static std::mutex mutex;
    static std::string folder;
    std::lock_guard lock(mutex);
    if (folder.empty()) {
        char pattern[] = "/tmp/tovrex-tester-bin-XXXXXX";
        if (!mkdtemp(pattern) || chmod(pattern, 0711) != 0)
            throw std::runtime_error("no folder for programs");
        folder = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
    }
    const std::string copy = folder + "/" + std::filesystem::path(program).filename().string();
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    return copy;
}

// For a program of the build tree run as the account: in a sanitizer build the same options, without
// the leak check (the caller's leaks are checked in its own run, and the suppressions file may lie
// where the account cannot read it).
inline void addSanitizerOptions(std::vector<std::string>& environment) {
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
        environment.push_back(std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0");
    if (const char* ubsan = std::getenv("UBSAN_OPTIONS"))
        environment.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
}

// This test program run again as the account with only the named cases of one suite. code is its
// exit code (-1 when it could not be started), output what it printed.
struct CasesRun {
    int code = -1;
    std::string output;
};
inline CasesRun runCasesAsAccount(const std::string& suite, const std::vector<std::string>& cases,
                                  const std::vector<std::string>& environment = {}) {
    CasesRun run;
    const auto account = userAccount(name);
    if (!account) return run;
    char pattern[] = "/tmp/tovrex-cases-report-XXXXXX";
    const int report = mkstemp(pattern);
    if (report < 0) return run;
    unlink(pattern);
    std::string filter = "--gtest_filter=";
    for (const auto& one : cases)
        filter += suite + "." + one + ":";
    SpawnRequest request;
    request.argv = {reachableCopy(std::filesystem::read_symlink("/proc/self/exe")), filter};
    request.environment = {"HOME=" + account->home, "USER=" + account->name, "LOGNAME=" + account->name,
                           "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"};
    request.environment.insert(request.environment.end(), environment.begin(), environment.end());
    addSanitizerOptions(request.environment);
    request.identity = account;
    request.keep = {{report, STDOUT_FILENO}, {report, STDERR_FILENO}};
    std::string error;
    auto child = spawnProcess(request, error);
    if (child) run.code = child->wait().code;
    run.output.resize(1 << 20);
    run.output.resize(std::max<ssize_t>(0, pread(report, run.output.data(), run.output.size(), 0)));
    if (!child) run.output = error;
    close(report);
    return run;
}

} // namespace testuser
