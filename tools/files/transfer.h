// The parts of file transfer that tests reach on their own: names, folders and listings.
#pragma once

#include "platform/user_files.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// The upload folder on the console user's desktop.
inline constexpr const char* uploadFolderName = "遠端傳來的檔案";

// A safe base name: what follows the last separator, no control or reserved characters, no trailing
// dots or blanks, never empty, at most 200 UTF-16 units and 240 bytes (cut on a character boundary).
std::string sanitizeFileName(const std::string& name);
// name, or base + " (n)" + extension from n = 2 on; "a.tar.gz" gives "a.tar (2).gz", ".env" ".env (2)".
std::string numberedName(const std::string& name, int n);
// The first of folder/name, folder/base (2).ext … (999) that is not taken; the one with 999 when all are.
std::string uniqueTargetPath(const std::string& folder, const std::string& name,
                             const std::function<bool(const std::string&)>& taken);

// "desktop", "documents", "downloads" (anything else is "desktop") of the helper's account from its XDG
// user dirs; empty when the folder is not there. With create, a missing one is made as the account.
std::string userKnownFolder(UserFiles& files, const std::string& name, bool create = false);
// The mount points a viewer may start from: "/" first, then those under /media, /run/media and /mnt.
std::vector<std::string> mountedFileSystems(const std::string& mountTable = "/proc/self/mounts");

// The reply to one "file-ls" of this path (empty: the starting points), with the helper's rights (none:
// nobody's, so only the file systems are listed and no folder opens).
nlohmann::json folderListing(UserFiles* files, const std::string& path);

// Download threads that have not ended yet.
int runningDownloads();

// Test hook: runs at "download-opened" (after the file's open, before the download is registered) and
// at "upload-created" (after the files' create, before the upload is registered).
void setTransferStartHook(std::function<void(const std::string& where)> hook);
