// File operations with the rights of the account whose files these are: the console user for a host
// running as root (through the helper program, never as root), the host's own account otherwise.
#pragma once

#include "platform/user_files.h"

#include <optional>
#include <string>
#include <vector>

// Whose rights apply; none for a root host with nobody at the console.
std::optional<UserAccount> fileAccount();

// As the platform's helpers: a regular file only, the last part of the path never followed; -1 with
// error set on failure.
int openFileAs(const UserAccount& user, const std::string& path, int flags, unsigned mode, int& error);
bool makeFolderAs(const UserAccount& user, const std::string& path, unsigned mode);
bool listFolderAs(const UserAccount& user, const std::string& path, std::vector<FolderEntry>& entries);
// True when the path names a folder the account can reach.
bool isFolderAs(const UserAccount& user, const std::string& path);
// Deletes a file the account made; the partial data is gone even when the name cannot be removed.
void removeFileAs(const UserAccount& user, const std::string& path, int fd);
