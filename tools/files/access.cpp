#include "tools/files/access.h"

#include "app/json.h"
#include "app/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace {

constexpr unsigned fallbackUmask = 022;

// "Umask:" of /proc/PID/status, in octal; none when it cannot be read.
std::optional<unsigned> processUmask(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) != 0) continue;
        try {
            std::size_t used = 0;
            const std::string value = line.substr(6);
            const unsigned mask = static_cast<unsigned>(std::stoul(value, &used, 8));
            if (mask <= 0777) return mask;
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }
    return std::nullopt;
}

unsigned userUmask(const UserAccount& user) {
    // Without logind the session file's process of the session stands in for its leader.
    if (auto console = consoleSession(); console && console->user.uid == user.uid) {
        const pid_t leader = console->leader > 0 ? console->leader : console->process;
        if (leader > 0)
            if (auto mask = processUmask(std::to_string(leader))) return *mask;
    }
    if (user.uid == geteuid())
        if (auto mask = processUmask("self")) return *mask;
    return fallbackUmask;
}

} // namespace

std::optional<UserAccount> fileAccount() {
    if (geteuid() != 0) return userAccount(geteuid());
    auto console = consoleSession();
    if (!console || console->user.uid == 0) return std::nullopt;
    return console->user;
}

std::shared_ptr<UserFiles> startUserFiles(const UserAccount& user) {
    std::string why;
    auto files = UserFiles::start(user, why);
    if (!files) logLine("[file] " + logSafe(why));
    return files;
}

unsigned newFileMode(const UserAccount& user) {
    return 0666 & ~userUmask(user);
}

unsigned newFolderMode(const UserAccount& user) {
    return 0777 & ~userUmask(user);
}

bool isFolderAs(UserFiles& files, const std::string& path) {
    // Opening a folder as a file is refused with EISDIR, which says it is there and reachable; the
    // trailing "/" lets a link to a folder count, as it does for the user.
    int error = 0;
    const std::string folder = !path.empty() && path.back() == '/' ? path : path + "/";
    const int fd = files.open(folder, O_RDONLY, 0, false, error);
    if (fd >= 0) close(fd);
    return fd < 0 && error == EISDIR;
}
