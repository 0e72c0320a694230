#include "tools/files/access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool actingForAnother() {
    return geteuid() == 0;
}

// The host's own account does what the helper would do as that account, without a helper process.
int openOwnFile(const std::string& path, int flags, unsigned mode, int& error) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        error = EINVAL;
        return -1;
    }
    // Non-blocking, so a FIFO in the file's place cannot hold the thread; only regular files are used.
    const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat st {};
    error = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : 0;
    if (error == 0) {
        const int status = fcntl(fd, F_GETFL);
        if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) error = errno;
    }
    if (error != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool listOwnFolder(const std::string& path, std::vector<FolderEntry>& entries) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* folder = fdopendir(fd);
    if (!folder) {
        close(fd);
        return false;
    }
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        FolderEntry item;
        item.name = name;
        if (fstatat(fd, entry->d_name, &item.info, AT_SYMLINK_NOFOLLOW) == 0)
            entries.push_back(std::move(item));
    }
    closedir(folder);
    return true;
}

} // namespace

std::optional<UserAccount> fileAccount() {
    if (!actingForAnother()) return userAccount(geteuid());
    auto console = consoleSession();
    if (!console || console->user.uid == 0) return std::nullopt;
    return console->user;
}

int openFileAs(const UserAccount& user, const std::string& path, int flags, unsigned mode, int& error) {
    if (actingForAnother()) return openFileAsUser(user, path, flags, mode, error);
    return openOwnFile(path, flags, mode, error);
}

bool makeFolderAs(const UserAccount& user, const std::string& path, unsigned mode) {
    if (actingForAnother()) {
        int error = 0;
        return makeFolderAsUser(user, path, mode, error);
    }
    return mkdir(path.c_str(), mode) == 0;
}

bool listFolderAs(const UserAccount& user, const std::string& path, std::vector<FolderEntry>& entries) {
    if (actingForAnother()) {
        int error = 0;
        return listFolderAsUser(user, path, entries, error);
    }
    return listOwnFolder(path, entries);
}

bool isFolderAs(const UserAccount& user, const std::string& path) {
    // Opening a folder as a file is refused with EISDIR, which says it is there and reachable; the
    // trailing "/" lets a link to a folder count, as it does for the user.
    int error = 0;
    const std::string folder = !path.empty() && path.back() == '/' ? path : path + "/";
    const int fd = openFileAs(user, folder, O_RDONLY, 0, error);
    if (fd >= 0) close(fd);
    return fd < 0 && error == EISDIR;
}

void removeFileAs(const UserAccount& user, const std::string& path, int fd) {
    if (fd >= 0) (void)!ftruncate(fd, 0);
    if (!actingForAnother()) {
        unlink(path.c_str());
        return;
    }
    // Root never removes a name in the user's folders: the folder may have been swapped for a link.
    SpawnRequest request;
    for (const char* word : {"/bin/rm", "-f", "--"})
        request.argv.emplace_back(word);
    request.argv.push_back(path);
    request.identity = user;
    std::string why;
    if (auto child = spawnProcess(request, why)) child->wait();
}
