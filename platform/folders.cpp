// Known folders and folder creation. Every system folder hangs below $TOVREX_ROOT when it is set.
#include "platform/internal.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

using platform_detail::currentUser;
using platform_detail::UserIdentity;

namespace {

std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

bool isAbsolute(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string passwdHome(uid_t uid, gid_t* gid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
    if (gid) *gid = found->pw_gid;
    return found->pw_dir ? std::string(found->pw_dir) : std::string();
}

// A user id as sudo and pkexec give it: decimal digits only, an account with a home that is not root's.
bool invokingUser(const std::string& text, uid_t& uid, gid_t& gid, std::string& home) {
    if (text.empty() || text.size() >= 11 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (value == 0 || value >= UINT32_MAX) return false;
    home = passwdHome(static_cast<uid_t>(value), &gid);
    uid = static_cast<uid_t>(value);
    return isAbsolute(home);
}

bool startsWithFolder(const std::string& path, const std::string& folder) {
    return !folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

} // namespace

namespace platform_detail {

UserIdentity currentUser() {
    UserIdentity user;
    user.uid = geteuid();
    user.gid = getegid();
    // sudo and pkexec both name the person who asked; root's own HOME is then not theirs.
    if (user.uid == 0) {
        for (const char* variable : {"SUDO_UID", "PKEXEC_UID"}) {
            uid_t uid = 0;
            gid_t gid = 0;
            std::string home;
            if (!invokingUser(envValue(variable), uid, gid, home)) continue;
            user.uid = uid;
            user.gid = gid;
            user.forInvokingUser = true;
            user.home = rootPrefix() + home;
            return user;
        }
    }
    const std::string home = envValue("HOME");
    if (isAbsolute(home)) {
        user.home = home;
    } else {
        const std::string pw = passwdHome(user.uid, nullptr);
        if (isAbsolute(pw)) user.home = rootPrefix() + pw;
    }
    return user;
}

void giveToUser(const std::string& path) {
    const UserIdentity user = currentUser();
    if (user.forInvokingUser && lchown(path.c_str(), user.uid, user.gid) != 0) {
        // The folder stays root's; the user's own runs then make their own files elsewhere.
    }
}

} // namespace platform_detail

std::string rootPrefix() {
    std::string root = envValue("TOVREX_ROOT");
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root == "/") root.clear();
    return root;
}

bool createDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    const UserIdentity user = currentUser();
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (part.empty() || part == "/") continue;
        if (mkdir(part.c_str(), static_cast<mode_t>(mode)) == 0) {
            if (user.forInvokingUser && startsWithFolder(part, user.home)) platform_detail::giveToUser(part);
        } else if (errno != EEXIST) {
            return false;
        }
    }
    return isDirectory(path);
}

std::string privateTempDir() {
    const UserIdentity user = currentUser();
    std::string runtime;
    if (!user.forInvokingUser) {
        runtime = envValue("XDG_RUNTIME_DIR");
    } else {
        runtime = rootPrefix() + "/run/user/" + std::to_string(user.uid);
        struct stat st {};
        if (stat(runtime.c_str(), &st) != 0 || st.st_uid != user.uid) runtime.clear();
    }
    std::string dir;
    if (isAbsolute(runtime) && isDirectory(runtime))
        dir = runtime + "/vemka";
    else if (!user.home.empty())
        dir = user.home + "/.cache/vemka/tmp";
    else
        return {};
    if (!createDirectories(dir, 0700)) return {};
    // Only a real folder of our own is private; a link or someone else's folder is refused.
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    if (st.st_uid != user.uid) {
        if (!(user.forInvokingUser && st.st_uid == 0)) return {};
        platform_detail::giveToUser(dir);
    }
    if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) return {};
    return dir;
}

std::string userDataDir() {
    const UserIdentity user = currentUser();
    if (!user.forInvokingUser) {
        const std::string xdg = envValue("XDG_DATA_HOME");
        if (isAbsolute(xdg)) return xdg;
    }
    return user.home.empty() ? std::string() : user.home + "/.local/share";
}

std::string machineProgramDataDir() {
    return rootPrefix() + "/var/lib";
}
