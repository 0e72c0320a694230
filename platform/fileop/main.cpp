// tovrex-fileop: started by the host as another account, performs one file operation with that
// account's rights and hands the result back (an open file as a descriptor).
#include "platform/fileop/protocol.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using fileop::Reply;
using fileop::Request;

bool sendReply(const Reply& reply, const std::string& name = {}, int fd = -1) {
    std::string message(reinterpret_cast<const char*>(&reply), sizeof reply);
    message += name;
    iovec part{message.data(), message.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* item = CMSG_FIRSTHDR(&header);
        item->cmsg_level = SOL_SOCKET;
        item->cmsg_type = SCM_RIGHTS;
        item->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(item), &fd, sizeof fd);
    }
    for (;;) {
        const ssize_t n = sendmsg(fileop::socketNumber, &header, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(message.size());
    }
}

bool sendError(int error) {
    Reply reply{};
    reply.error = error;
    return sendReply(reply);
}

constexpr int allowedFlags = O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_APPEND;

int openFile(const std::string& path, int flags, mode_t mode) {
    if ((flags & ~allowedFlags) != 0 || (flags & O_ACCMODE) == O_ACCMODE) return sendError(EINVAL) ? 0 : 1;
    // Non-blocking first, so a FIFO in the file's place cannot hold us; only regular files are handed on.
    const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
    if (fd < 0) return sendError(errno) ? 0 : 1;
    struct stat st {};
    int error = fstat(fd, &st) != 0    ? errno
                : S_ISDIR(st.st_mode)  ? EISDIR
                : !S_ISREG(st.st_mode) ? EINVAL
                                       : 0;
    if (error == 0) {
        const int status = fcntl(fd, F_GETFL);
        if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) error = errno;
    }
    if (error != 0) {
        close(fd);
        return sendError(error) ? 0 : 1;
    }
    Reply reply{};
    reply.info = st;
    return sendReply(reply, {}, fd) ? 0 : 1;
}

int makeFolder(const std::string& path, mode_t mode) {
    return sendError(mkdir(path.c_str(), mode) == 0 ? 0 : errno) ? 0 : 1;
}

int listFolder(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // With O_DIRECTORY the kernel calls a link "not a folder"; say what it is, as open does.
        struct stat st {};
        const int error =
            errno == ENOTDIR && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? ELOOP : errno;
        return sendError(error) ? 0 : 1;
    }
    DIR* folder = fdopendir(fd);
    if (!folder) {
        const int error = errno;
        close(fd);
        return sendError(error) ? 0 : 1;
    }
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(folder);
        if (!entry) {
            error = errno;
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        Reply reply{};
        reply.more = 1;
        // An entry that went away meanwhile is simply not listed.
        if (fstatat(fd, entry->d_name, &reply.info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!sendReply(reply, name)) return 1;
    }
    closedir(folder);
    return sendError(error) ? 0 : 1;
}

} // namespace

int main() {
    // The caller's mode is the mode: no umask of the host's on top.
    umask(0);
    char buffer[sizeof(Request) + fileop::maxPath + 1];
    ssize_t n;
    do {
        n = recv(fileop::socketNumber, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n < static_cast<ssize_t>(sizeof(Request))) return 2;
    Request request{};
    std::memcpy(&request, buffer, sizeof request);
    const std::string path(buffer + sizeof request, static_cast<std::size_t>(n) - sizeof request);
    if (path.empty() || path.size() > fileop::maxPath || path.find('\0') != std::string::npos)
        return sendError(EINVAL) ? 0 : 1;
    switch (request.operation) {
    case fileop::Operation::open:
        return openFile(path, request.flags, static_cast<mode_t>(request.mode & 07777));
    case fileop::Operation::makeFolder:
        return makeFolder(path, static_cast<mode_t>(request.mode & 07777));
    case fileop::Operation::listFolder:
        return listFolder(path);
    }
    return sendError(EINVAL) ? 0 : 1;
}
