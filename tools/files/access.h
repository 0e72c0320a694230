// File operations with the rights of the account whose files these are: the console user for a host
// running as root (through its helper, never as root), the host's own account otherwise.
#pragma once

#include "platform/user_files.h"

#include <memory>
#include <optional>
#include <string>

// Whose rights apply; none for a root host with nobody at the console.
std::optional<UserAccount> fileAccount();
// A helper acting as the account, for the caller to keep; none (logged) when it cannot be had.
std::shared_ptr<UserFiles> startUserFiles(const UserAccount& user);
// New files are 0666 and new folders 0777 under the umask of the console session's leader, as the
// user's own programs make them; the host's own umask when that is not to be had.
unsigned newFileMode(const UserAccount& user);
unsigned newFolderMode(const UserAccount& user);
// True when the path names a folder the account can reach.
bool isFolderAs(UserFiles& files, const std::string& path);
