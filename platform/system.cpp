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

} // namespace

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
