// File operations with another account's rights: for a host running as root that must act for the
// console user (file transfer). The host is threaded, so it never changes its own identity: a small
// helper program beside tovrex (tovrex-fileop) is started as the account for each operation and hands
// the result back over a socket, an open file as a descriptor.
#pragma once

#include "platform/process.h"

#include <sys/stat.h>

#include <string>
#include <vector>

struct FolderEntry {
    std::string name;
    struct stat info {}; // of the entry itself: a link is not followed
};

// Each returns the errno of the step that failed in error (0 on success). The last part of a path is
// never followed when it is a link (ELOOP). A host that is not root can act only as itself (EPERM).

// flags: O_RDONLY, O_WRONLY or O_RDWR with O_CREAT, O_EXCL, O_TRUNC, O_APPEND; anything else is
// refused (EINVAL). Only regular files open (a folder gives EISDIR, anything else EINVAL). mode is for
// a file that is made. The descriptor is close-on-exec and belongs to the caller; -1 on failure.
int openFileAsUser(const UserAccount& user, const std::string& path, int flags, unsigned mode, int& error);
bool makeFolderAsUser(const UserAccount& user, const std::string& path, unsigned mode, int& error);
// Every entry but "." and "..", in the order the file system gives them.
bool listFolderAsUser(const UserAccount& user, const std::string& path, std::vector<FolderEntry>& entries,
                      int& error);

// The helper program; by default tovrex-fileop beside the running program (tests point elsewhere).
void setUserFileHelper(const std::string& program);
