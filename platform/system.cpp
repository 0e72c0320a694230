// The running program, the desktop helpers and the service identity.
#include "platform/internal.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

std::string readOwnExecutable() {
    char buf[PATH_MAX + 1];
    const ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

// Read at start: an update renames the running file later, and the link would follow it.
const std::string startExecutable = readOwnExecutable();

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

namespace platform_detail {

bool writeFileAtomically(const std::string& path, const std::string& data, unsigned mode, bool forUser) {
    std::string tmp = path + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0 && writeAll(fd, data.data(), data.size()) &&
              fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && forUser) giveToUser(tmp);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace platform_detail

std::string ownExecutablePath() {
    return startExecutable.empty() ? readOwnExecutable() : startExecutable;
}

std::string pathBesideExecutable() {
    const std::string path = ownExecutablePath();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::u16string desktopName(void* desktop) {
    if (desktop == nullptr) return {};
    return u"Default";
}

bool followInputDesktop() {
    return false;
}

bool isLocalSystem() {
    const char* context = std::getenv("TOVREX_SERVICE_CONTEXT");
    return geteuid() == 0 && context != nullptr && std::strcmp(context, "1") == 0;
}
