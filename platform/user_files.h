// File operations with another account's rights: for a host running as root that must act for the
// console user (file transfer). The host is threaded, so it never changes its own identity: a helper,
// the program itself in its file-helper mode, runs as the account for as long as it is kept and
// answers requests over a socket, an open file as a descriptor. Upload bytes are written by it, so the
// account's quota and the disk space kept for root apply as they do to the account.
#pragma once

#include "platform/process.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fileop {
class Worker;
}

struct FolderEntry {
    std::string name;
    struct stat info {};      // of the entry itself: a link is not followed
    int targetError = ENOENT; // a link's target: 0 when target holds its stat
    struct stat target {};
};

// Each returns the errno of the step that failed in error (0 on success). The last part of a path is
// not followed when it is a link (ELOOP) unless said otherwise.
class UserFiles {
public:
    // A helper acting as the account: a process of its own for a root host, the host itself when the
    // account is its own. None with why set when it cannot be had (another account and not root, a
    // helper that did not start or speaks another protocol).
    static std::shared_ptr<UserFiles> start(const UserAccount& user, std::string& why);
    ~UserFiles();
    UserFiles(const UserFiles&) = delete;
    UserFiles& operator=(const UserFiles&) = delete;

    const UserAccount& account() const { return user_; }
    // The helper has gone or stopped answering: every request fails, a new one must be started.
    bool broken() const;

    // flags: O_RDONLY, O_WRONLY or O_RDWR with O_CREAT, O_EXCL, O_TRUNC, O_APPEND; anything else is
    // refused (EINVAL). Only regular files open (a folder gives EISDIR, anything else EINVAL). The
    // descriptor is close-on-exec and belongs to the caller; -1 on failure.
    int open(const std::string& path, int flags, unsigned mode, bool followLink, int& error);
    bool makeFolder(const std::string& path, unsigned mode, int& error);
    // Every entry but "." and ".." (and, with skipHidden, every name beginning with "."), in the order
    // the file system gives them; reading stops after limit entries (0: all).
    bool listFolder(const std::string& path, uint32_t limit, bool skipHidden,
                    std::vector<FolderEntry>& entries, int& error);

    // An upload into folder: name is reserved there at once (EEXIST when taken), the bytes go to a
    // hidden file beside it, which takes the name at finishUpload. abortUpload, a failed finish and
    // the helper's end remove both.
    bool createUpload(const std::string& folder, const std::string& name, unsigned mode, uint32_t& handle,
                      int& error);
    bool writeUpload(uint32_t handle, const uint8_t* data, std::size_t size, int& error);
    bool finishUpload(uint32_t handle, int& error);
    void abortUpload(uint32_t handle);

    UserFiles(const UserAccount& user); // use start

private:
    struct Answer;
    bool call(int operation, int flags, unsigned mode, uint32_t options, uint32_t handle, uint32_t limit,
              const std::string& payload, std::vector<Answer>& answers, int& error);
    bool exchange(const std::string& message, std::vector<Answer>& answers, int& error);

    UserAccount user_;
    std::unique_ptr<fileop::Worker> local_; // acting as itself
    mutable std::mutex mutex_;              // one request at a time
    int socket_ = -1;
    bool broken_ = false;
    ChildProcess child_;
};

// The helper program, run as `program --fileop N`; by default this program itself (tests point
// elsewhere).
void setUserFileHelper(const std::string& program);
