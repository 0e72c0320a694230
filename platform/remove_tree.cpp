// Folder removal that never follows a symbolic link: a link is removed, never what it points to.
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Below this many levels something else is going on than our own files.
constexpr int maxDepth = 128;

// Absolute, with no empty, "." or ".." part, and not the root itself: a name that means what it says.
bool plainFolderPath(const std::string& path) {
    if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// Empties the folder open as fd (which this takes over); entries on another file system stay.
bool emptyFolder(int fd, dev_t device, int depth) {
    DIR* folder = fdopendir(fd);
    if (!folder) {
        close(fd);
        return false;
    }
    bool ok = true;
    std::vector<std::string> names;
    while (dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    for (const std::string& name : names) {
        struct stat st {};
        if (fstatat(dirfd(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = ok && errno == ENOENT;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != device || depth >= maxDepth) {
                ok = false;
                continue;
            }
            const int child =
                openat(dirfd(folder), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0 || !emptyFolder(child, device, depth + 1)) {
                ok = false;
                continue;
            }
            ok = (unlinkat(dirfd(folder), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) && ok;
        } else {
            ok = (unlinkat(dirfd(folder), name.c_str(), 0) == 0 || errno == ENOENT) && ok;
        }
    }
    closedir(folder);
    return ok;
}

} // namespace

bool removeTree(const std::string& path) {
    if (!plainFolderPath(path)) return false;
    const std::size_t slash = path.rfind('/');
    const std::string parentPath = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    const int parent = open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return errno == ENOENT;
    struct stat st {};
    bool ok = true;
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ok = errno == ENOENT;
    } else if (!S_ISDIR(st.st_mode)) {
        ok = unlinkat(parent, name.c_str(), 0) == 0;
    } else {
        const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ok = fd >= 0 && emptyFolder(fd, st.st_dev, 0) && unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
    }
    close(parent);
    return ok;
}

bool removeFolderIfEmpty(const std::string& path) {
    if (!plainFolderPath(path)) return false;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISDIR(st.st_mode) && rmdir(path.c_str()) == 0;
}
