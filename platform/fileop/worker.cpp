#include "platform/fileop/worker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace fileop {

namespace {

constexpr int allowedFlags = O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_APPEND;

bool sendError(const ReplySink& sink, int error) {
    Reply reply{};
    reply.error = error;
    return sink(reply, {}, -1);
}

bool writeAll(int fd, const char* data, std::size_t size, int& error) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A plain name inside one folder: no separator, not "." or "..".
bool isPlainName(const std::string& name) {
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string hiddenName() {
    unsigned char random[8] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        const auto now = static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(time(nullptr));
        std::memcpy(random, &now, sizeof now < sizeof random ? sizeof now : sizeof random);
    }
    char text[2 * sizeof random + 1];
    for (std::size_t i = 0; i < sizeof random; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", random[i]);
    return std::string(".tovrex-upload-") + text;
}

} // namespace

Worker::~Worker() {
    for (auto& [handle, upload] : uploads_)
        removeUpload(upload);
}

bool Worker::handle(const Request& request, const char* data, std::size_t size, const ReplySink& sink) {
    const std::string bytes(data, size);
    const bool pathOperation = request.operation == Operation::open ||
                               request.operation == Operation::makeFolder ||
                               request.operation == Operation::listFolder;
    if (pathOperation && (bytes.empty() || bytes.size() > maxPath || bytes.find('\0') != std::string::npos))
        return sendError(sink, bytes.size() > maxPath ? ENAMETOOLONG : EINVAL);
    const mode_t mode = static_cast<mode_t>(request.mode & 07777);
    switch (request.operation) {
    case Operation::open:
        return open(request, bytes, sink);
    case Operation::makeFolder:
        return sendError(sink, mkdir(bytes.c_str(), mode) == 0 ? 0 : errno);
    case Operation::listFolder:
        return list(request, bytes, sink);
    case Operation::createUpload: {
        const std::size_t split = bytes.find('\0');
        if (split == std::string::npos) return sendError(sink, EINVAL);
        Reply reply{};
        reply.error = createUpload(bytes.substr(0, split), bytes.substr(split + 1), mode, reply.handle);
        return sink(reply, {}, -1);
    }
    case Operation::writeUpload: {
        auto found = uploads_.find(request.handle);
        if (found == uploads_.end()) return sendError(sink, EBADF);
        int error = 0;
        writeAll(found->second.file, data, size, error);
        return sendError(sink, error);
    }
    case Operation::finishUpload:
        return sendError(sink, finishUpload(request.handle));
    case Operation::abortUpload: {
        auto found = uploads_.find(request.handle);
        if (found == uploads_.end()) return sendError(sink, EBADF);
        removeUpload(found->second);
        uploads_.erase(found);
        return sendError(sink, 0);
    }
    }
    return sendError(sink, EINVAL);
}

bool Worker::open(const Request& request, const std::string& path, const ReplySink& sink) {
    const int flags = request.flags;
    if ((flags & ~allowedFlags) != 0 || (flags & O_ACCMODE) == O_ACCMODE) return sendError(sink, EINVAL);
    const int follow = (request.options & followLink) != 0 ? 0 : O_NOFOLLOW;
    // Non-blocking first, so a FIFO in the file's place cannot hold us; only regular files are handed on.
    const int fd = ::open(path.c_str(), flags | follow | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                          static_cast<mode_t>(request.mode & 07777));
    if (fd < 0) return sendError(sink, errno);
    Reply reply{};
    reply.error = fstat(fd, &reply.info) != 0    ? errno
                  : S_ISDIR(reply.info.st_mode)  ? EISDIR
                  : !S_ISREG(reply.info.st_mode) ? EINVAL
                                                 : 0;
    if (reply.error == 0) {
        const int status = fcntl(fd, F_GETFL);
        if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) reply.error = errno;
    }
    if (reply.error != 0) {
        close(fd);
        return sendError(sink, reply.error);
    }
    return sink(reply, {}, fd);
}

bool Worker::list(const Request& request, const std::string& path, const ReplySink& sink) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // With O_DIRECTORY the kernel calls a link "not a folder"; say what it is, as open does.
        struct stat st {};
        const int error =
            errno == ENOTDIR && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? ELOOP : errno;
        return sendError(sink, error);
    }
    DIR* folder = fdopendir(fd);
    if (!folder) {
        const int error = errno;
        close(fd);
        return sendError(sink, error);
    }
    int error = 0;
    uint32_t sent = 0;
    // Reading stops at the limit: a huge folder costs no more than its first entries.
    while (request.limit == 0 || sent < request.limit) {
        errno = 0;
        const dirent* entry = readdir(folder);
        if (!entry) {
            error = errno;
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if ((request.options & skipHidden) != 0 && name.front() == '.') continue;
        Reply reply{};
        reply.more = 1;
        // An entry that went away meanwhile is simply not listed.
        if (fstatat(fd, entry->d_name, &reply.info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(reply.info.st_mode))
            reply.targetError = fstatat(fd, entry->d_name, &reply.target, 0) == 0 ? 0 : errno;
        if (!sink(reply, name, -1)) {
            closedir(folder);
            return false;
        }
        ++sent;
    }
    closedir(folder);
    return sendError(sink, error);
}

int Worker::createUpload(const std::string& folderPath, const std::string& name, mode_t mode,
                         uint32_t& handle) {
    if (folderPath.empty() || folderPath.size() > maxPath) return EINVAL;
    if (!isPlainName(name)) return EINVAL;
    Upload upload;
    upload.folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (upload.folder < 0) return errno;
    // The name is taken at once, never through a link, so that it is ours whatever comes meanwhile.
    const int reserved =
        openat(upload.folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (reserved < 0) {
        const int error = errno;
        close(upload.folder);
        return error;
    }
    struct stat st {};
    fstat(reserved, &st);
    close(reserved);
    upload.reserved = name;
    upload.device = st.st_dev;
    upload.inode = st.st_ino;
    for (int attempt = 0; attempt < 16 && upload.file < 0; ++attempt) {
        upload.hidden = hiddenName();
        upload.file = openat(upload.folder, upload.hidden.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (upload.file < 0 && errno != EEXIST) break;
    }
    if (upload.file < 0) {
        const int error = errno;
        upload.hidden.clear();
        removeUpload(upload);
        return error;
    }
    handle = nextHandle_++;
    if (nextHandle_ == 0) nextHandle_ = 1;
    uploads_[handle] = upload;
    return 0;
}

int Worker::finishUpload(uint32_t handle) {
    auto found = uploads_.find(handle);
    if (found == uploads_.end()) return EBADF;
    Upload upload = found->second;
    uploads_.erase(found);
    int error = close(upload.file) == 0 ? 0 : errno;
    upload.file = -1;
    // The whole file takes the name reserved for it, in one step.
    if (error == 0 &&
        renameat(upload.folder, upload.hidden.c_str(), upload.folder, upload.reserved.c_str()) != 0)
        error = errno;
    if (error != 0) {
        removeUpload(upload);
        return error;
    }
    close(upload.folder);
    return 0;
}

void Worker::removeUpload(Upload& upload) {
    if (upload.file >= 0) {
        // The data is gone even when the name cannot be removed.
        (void)!ftruncate(upload.file, 0);
        close(upload.file);
        upload.file = -1;
    }
    if (upload.folder < 0) return;
    if (!upload.hidden.empty()) unlinkat(upload.folder, upload.hidden.c_str(), 0);
    struct stat st {};
    if (!upload.reserved.empty() &&
        fstatat(upload.folder, upload.reserved.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == upload.device && st.st_ino == upload.inode)
        unlinkat(upload.folder, upload.reserved.c_str(), 0);
    close(upload.folder);
    upload.folder = -1;
}

namespace {

bool sendMessage(const Reply& reply, const std::string& name, int fd) {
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
    ssize_t n;
    do {
        n = sendmsg(socketNumber, &header, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (fd >= 0) close(fd);
    return n == static_cast<ssize_t>(message.size());
}

} // namespace

int runFileHelper() {
    std::signal(SIGPIPE, SIG_IGN);
    // The caller's mode is the mode: it applies the user's umask itself.
    umask(0);
    const Hello hello{helloMagic, protocolVersion};
    if (send(socketNumber, &hello, sizeof hello, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof hello))
        return 1;
    Worker worker;
    static char buffer[maxRequest + 1];
    for (;;) {
        ssize_t n;
        do {
            n = recv(socketNumber, buffer, sizeof buffer, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) break; // the host has gone: what is still open is removed
        if (n < static_cast<ssize_t>(sizeof(Request))) break;
        Request request{};
        std::memcpy(&request, buffer, sizeof request);
        if (!worker.handle(request, buffer + sizeof request, static_cast<std::size_t>(n) - sizeof request,
                           sendMessage))
            break;
    }
    return 0;
}

} // namespace fileop
