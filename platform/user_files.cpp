// The host's side of the file helper: one long-lived helper run as the account.
#include "platform/user_files.h"
#include "platform/fileop/protocol.h"
#include "platform/fileop/worker.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

using fileop::Operation;
using fileop::Reply;
using fileop::Request;

// Generous: only a stalled network file system takes this long.
constexpr int answerTimeoutMs = 30000;
// A helper that is started greets at once; a program that never does is not one.
constexpr int helloTimeoutMs = 30000;

std::mutex helperMutex;
std::string helperOverride;

std::string helperProgram() {
    {
        std::lock_guard lock(helperMutex);
        if (!helperOverride.empty()) return helperOverride;
    }
    return ownExecutablePath();
}

bool waitReadable(int fd, int timeoutMs) {
    pollfd ready{fd, POLLIN, 0};
    int n;
    do {
        n = poll(&ready, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

} // namespace

struct UserFiles::Answer {
    Reply reply{};
    std::string name;
    int fd = -1;
};

void setUserFileHelper(const std::string& program) {
    std::lock_guard lock(helperMutex);
    helperOverride = program;
}

UserFiles::UserFiles(const UserAccount& user) : user_(user) {}

UserFiles::~UserFiles() {
    if (socket_ >= 0) close(socket_);
    // Its end of the socket closes with ours: it removes what is still open and exits.
    if (child_.pid() > 0 && !child_.waitFor(std::chrono::seconds(5))) child_.kill();
}

std::shared_ptr<UserFiles> UserFiles::start(const UserAccount& user, std::string& why) {
    auto files = std::make_shared<UserFiles>(user);
    if (geteuid() != 0) {
        if (user.uid != geteuid()) {
            why = "the file helper can act only as the host's own account";
            return nullptr;
        }
        files->local_ = std::make_unique<fileop::Worker>();
        return files;
    }
    const std::string program = helperProgram();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        why = std::string("the file helper's socket: ") + std::strerror(errno);
        return nullptr;
    }
    files->socket_ = pair[0];
    SpawnRequest request;
    request.argv = {program, fileop::modeSwitch, std::to_string(fileop::protocolVersion)};
    request.identity = user;
    request.keep = {{pair[1], fileop::socketNumber}};
    request.workingDirectory = "/";
    std::string error;
    auto child = spawnProcess(request, error);
    close(pair[1]);
    if (!child) {
        why = "the file helper did not start: " + error;
        return nullptr;
    }
    files->child_ = std::move(*child);
    fileop::Hello hello{};
    ssize_t got = -1;
    if (waitReadable(files->socket_, helloTimeoutMs)) {
        do {
            got = recv(files->socket_, &hello, sizeof hello, 0);
        } while (got < 0 && errno == EINTR);
    }
    if (got != static_cast<ssize_t>(sizeof hello) || hello.magic != fileop::helloMagic) {
        why = "the file helper " + program + " did not answer as one";
        return nullptr;
    }
    if (hello.version != fileop::protocolVersion) {
        why = "the file helper " + program + " speaks protocol " + std::to_string(hello.version) + ", not " +
              std::to_string(fileop::protocolVersion) + ": refused";
        return nullptr;
    }
    return files;
}

bool UserFiles::broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
}

bool UserFiles::call(int operation, int flags, unsigned mode, uint32_t options, uint32_t handle,
                     uint32_t limit, const std::string& payload, std::vector<Answer>& answers, int& error) {
    answers.clear();
    error = 0;
    const Request header{static_cast<Operation>(operation), flags, mode, options, handle, limit};
    if (local_) {
        std::lock_guard lock(mutex_);
        local_->handle(header, payload.data(), payload.size(),
                       [&](const Reply& reply, const std::string& name, int fd) {
                           answers.push_back({reply, name, fd});
                           return true;
                       });
        return true;
    }
    std::string message(sizeof header, '\0');
    std::memcpy(message.data(), &header, sizeof header);
    message += payload;
    std::lock_guard lock(mutex_);
    if (broken_ || !exchange(message, answers, error)) {
        broken_ = true;
        for (Answer& answer : answers)
            if (answer.fd >= 0) close(answer.fd);
        answers.clear();
        if (error == 0) error = EIO;
        return false;
    }
    return true;
}

bool UserFiles::exchange(const std::string& message, std::vector<Answer>& answers, int& error) {
    ssize_t sent;
    do {
        sent = send(socket_, message.data(), message.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(message.size())) return false;
    for (;;) {
        if (!waitReadable(socket_, answerTimeoutMs)) {
            error = ETIMEDOUT;
            child_.kill();
            return false;
        }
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
        Answer answer;
        for (cmsghdr* item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item))
            if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_RIGHTS &&
                item->cmsg_len == CMSG_LEN(sizeof(int)))
                std::memcpy(&answer.fd, CMSG_DATA(item), sizeof answer.fd);
        // A helper that died answers nothing; a malformed answer is no answer.
        if (got < static_cast<ssize_t>(sizeof(Reply)) || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
            if (answer.fd >= 0) close(answer.fd);
            return false;
        }
        std::memcpy(&answer.reply, buffer, sizeof answer.reply);
        answer.name.assign(buffer + sizeof answer.reply, static_cast<std::size_t>(got) - sizeof answer.reply);
        const bool last = answer.reply.more == 0;
        answers.push_back(std::move(answer));
        if (last) return true;
    }
}

int UserFiles::open(const std::string& path, int flags, unsigned mode, bool followLink, int& error) {
    std::vector<Answer> answers;
    if (!call(static_cast<int>(Operation::open), flags, mode, followLink ? fileop::followLink : 0, 0, 0, path,
              answers, error))
        return -1;
    int fd = answers.empty() ? -1 : answers.back().fd;
    error = answers.empty() ? EIO : answers.back().reply.error;
    if (error == 0 && fd < 0) error = EIO;
    if (error != 0 && fd >= 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

bool UserFiles::makeFolder(const std::string& path, unsigned mode, int& error) {
    std::vector<Answer> answers;
    if (!call(static_cast<int>(Operation::makeFolder), 0, mode, 0, 0, 0, path, answers, error)) return false;
    error = answers.empty() ? EIO : answers.back().reply.error;
    return error == 0;
}

bool UserFiles::listFolder(const std::string& path, uint32_t limit, bool skipHidden,
                           std::vector<FolderEntry>& entries, int& error) {
    entries.clear();
    std::vector<Answer> answers;
    if (!call(static_cast<int>(Operation::listFolder), 0, 0, skipHidden ? fileop::skipHidden : 0, 0, limit,
              path, answers, error))
        return false;
    error = answers.empty() ? EIO : answers.back().reply.error;
    if (error != 0) return false;
    entries.reserve(answers.size() - 1);
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
        FolderEntry entry;
        entry.name = std::move(answers[i].name);
        entry.info = answers[i].reply.info;
        entry.targetError = answers[i].reply.targetError;
        entry.target = answers[i].reply.target;
        if (!S_ISLNK(entry.info.st_mode)) entry.targetError = EINVAL;
        entries.push_back(std::move(entry));
    }
    return true;
}

bool UserFiles::createUpload(const std::string& folder, const std::string& name, unsigned mode,
                             uint32_t& handle, int& error) {
    std::vector<Answer> answers;
    if (folder.find('\0') != std::string::npos || folder.size() > fileop::maxPath) {
        error = EINVAL;
        return false;
    }
    if (!call(static_cast<int>(Operation::createUpload), 0, mode, 0, 0, 0, folder + '\0' + name, answers,
              error))
        return false;
    error = answers.empty() ? EIO : answers.back().reply.error;
    if (error == 0) handle = answers.back().reply.handle;
    return error == 0;
}

bool UserFiles::writeUpload(uint32_t handle, const uint8_t* data, std::size_t size, int& error) {
    // Written in pieces a datagram of the socket always holds.
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(size - at, fileop::maxData);
        std::vector<Answer> answers;
        if (!call(static_cast<int>(Operation::writeUpload), 0, 0, 0, handle, 0,
                  std::string(reinterpret_cast<const char*>(data) + at, n), answers, error))
            return false;
        error = answers.empty() ? EIO : answers.back().reply.error;
        if (error != 0) return false;
        at += n;
    } while (at < size);
    return true;
}

bool UserFiles::finishUpload(uint32_t handle, int& error) {
    std::vector<Answer> answers;
    if (!call(static_cast<int>(Operation::finishUpload), 0, 0, 0, handle, 0, {}, answers, error))
        return false;
    error = answers.empty() ? EIO : answers.back().reply.error;
    return error == 0;
}

void UserFiles::abortUpload(uint32_t handle) {
    std::vector<Answer> answers;
    int error = 0;
    call(static_cast<int>(Operation::abortUpload), 0, 0, 0, handle, 0, {}, answers, error);
}
