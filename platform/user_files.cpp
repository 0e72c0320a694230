// The host's side of tovrex-fileop: one helper run as the account per operation.
#include "platform/user_files.h"
#include "platform/fileop/protocol.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

using fileop::Operation;
using fileop::Reply;
using fileop::Request;

// Generous: only a stalled network file system takes this long.
constexpr int answerTimeoutMs = 30000;

std::mutex helperMutex;
std::string helperOverride;

std::string helperProgram() {
    {
        std::lock_guard lock(helperMutex);
        if (!helperOverride.empty()) return helperOverride;
    }
    return pathBesideExecutable() + "/tovrex-fileop";
}

class Helper {
public:
    ~Helper() {
        if (socket_ >= 0) close(socket_);
    }

    // Starts the helper as the account and sends it the request; false with error set.
    bool start(const UserAccount& user, Operation operation, const std::string& path, int flags,
               unsigned mode, int& error) {
        if (path.empty() || path.find('\0') != std::string::npos) return fail(EINVAL, error);
        if (path.size() > fileop::maxPath) return fail(ENAMETOOLONG, error);
        const bool root = geteuid() == 0;
        if (!root && user.uid != geteuid()) return fail(EPERM, error);
        const std::string program = helperProgram();
        if (access(program.c_str(), X_OK) != 0) return fail(errno, error);
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return fail(errno, error);
        socket_ = pair[0];
        SpawnRequest request;
        request.argv = {program};
        if (root) request.identity = user;
        request.keep = {{pair[1], fileop::socketNumber}};
        request.workingDirectory = "/";
        std::string why;
        auto child = spawnProcess(request, why);
        close(pair[1]);
        if (!child) return fail(EIO, error);
        child_ = std::move(*child);

        std::string message(sizeof(Request), '\0');
        const Request header{operation, static_cast<int32_t>(flags), static_cast<uint32_t>(mode)};
        std::memcpy(message.data(), &header, sizeof header);
        message += path;
        ssize_t sent;
        do {
            sent = send(socket_, message.data(), message.size(), MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent != static_cast<ssize_t>(message.size())) return fail(EIO, error);
        return true;
    }

    // One answer; name gets the bytes after the reply, fd a descriptor when one came with it.
    bool receive(Reply& reply, std::string* name, int* fd, int& error) {
        pollfd ready{socket_, POLLIN, 0};
        int n;
        do {
            n = poll(&ready, 1, answerTimeoutMs);
        } while (n < 0 && errno == EINTR);
        if (n == 0) return fail(ETIMEDOUT, error);
        char buffer[fileop::maxMessage];
        iovec part{buffer, sizeof buffer};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        ssize_t got;
        do {
            got = recvmsg(socket_, &header, MSG_CMSG_CLOEXEC);
        } while (got < 0 && errno == EINTR);
        int passed = -1;
        for (cmsghdr* item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item))
            if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_RIGHTS &&
                item->cmsg_len == CMSG_LEN(sizeof(int)))
                std::memcpy(&passed, CMSG_DATA(item), sizeof passed);
        // A helper that died answers nothing; a malformed answer is no answer.
        if (got < static_cast<ssize_t>(sizeof(Reply)) || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
            if (passed >= 0) close(passed);
            return fail(EIO, error);
        }
        std::memcpy(&reply, buffer, sizeof reply);
        if (name) name->assign(buffer + sizeof reply, static_cast<std::size_t>(got) - sizeof reply);
        if (fd)
            *fd = passed;
        else if (passed >= 0)
            close(passed);
        return true;
    }

private:
    static bool fail(int code, int& error) {
        error = code;
        return false;
    }

    int socket_ = -1;
    ChildProcess child_; // reaped when the operation is over
};

} // namespace

void setUserFileHelper(const std::string& program) {
    std::lock_guard lock(helperMutex);
    helperOverride = program;
}

int openFileAsUser(const UserAccount& user, const std::string& path, int flags, unsigned mode, int& error) {
    Helper helper;
    Reply reply{};
    int fd = -1;
    if (!helper.start(user, Operation::open, path, flags, mode, error) ||
        !helper.receive(reply, nullptr, &fd, error))
        return -1;
    error = reply.error;
    if (error == 0 && fd < 0) error = EIO;
    if (error != 0 && fd >= 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

bool makeFolderAsUser(const UserAccount& user, const std::string& path, unsigned mode, int& error) {
    Helper helper;
    Reply reply{};
    if (!helper.start(user, Operation::makeFolder, path, 0, mode, error) ||
        !helper.receive(reply, nullptr, nullptr, error))
        return false;
    error = reply.error;
    return error == 0;
}

bool listFolderAsUser(const UserAccount& user, const std::string& path, std::vector<FolderEntry>& entries,
                      int& error) {
    entries.clear();
    Helper helper;
    if (!helper.start(user, Operation::listFolder, path, 0, 0, error)) return false;
    for (;;) {
        Reply reply{};
        FolderEntry entry;
        if (!helper.receive(reply, &entry.name, nullptr, error)) {
            entries.clear();
            return false;
        }
        if (reply.more == 0) {
            error = reply.error;
            if (error != 0) entries.clear();
            return error == 0;
        }
        entry.info = reply.info;
        entries.push_back(std::move(entry));
    }
}
