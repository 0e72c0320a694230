#include "tools/files/access.h"
#include "tools/files/transfer.h"

#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using nlohmann::json;

namespace {

constexpr std::size_t maxListedEntries = 2000;
constexpr std::size_t maxUserDirsBytes = 64 * 1024;

std::string readSmallFileAs(UserFiles& files, const std::string& path) {
    int error = 0;
    const int fd = files.open(path, O_RDONLY, 0, false, error);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    ssize_t n;
    while (text.size() < maxUserDirsBytes && (n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// One value of user-dirs.dirs: "$HOME/…" or an absolute path in double quotes; anything else is not
// used (the file is data, never run through a shell).
std::string userDirValue(const std::string& raw, const std::string& home) {
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return {};
    std::string value;
    for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 2 < raw.size()) ++i;
        value += raw[i];
    }
    if (value == "$HOME") return home;
    if (value.rfind("$HOME/", 0) == 0) return home + value.substr(5);
    if (!value.empty() && value.front() == '/') return value;
    return {};
}

std::string userDir(UserFiles& files, const std::string& key, const std::string& fallback) {
    const UserAccount& user = files.account();
    std::string folder = user.home + "/" + fallback;
    std::istringstream lines(readSmallFileAs(files, user.home + "/.config/user-dirs.dirs"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string value = userDirValue(line.substr(key.size() + 1), user.home);
        if (!value.empty()) folder = value;
    }
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

// Mount points in /proc's table write blanks and a few others as \ooo.
std::string unescapeMountPoint(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string digits = text.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool isUnder(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

int64_t unixMs(const struct timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

json startingPoints(UserFiles* files) {
    json entries = json::array();
    if (files) {
        for (const char* label : {"desktop", "documents", "downloads"}) {
            const std::string folder = userKnownFolder(*files, label);
            if (!folder.empty())
                entries.push_back({{"n", repairUtf8(folder)}, {"d", true}, {"label", label}});
        }
    }
    for (const std::string& mount : mountedFileSystems())
        entries.push_back({{"n", repairUtf8(mount)}, {"d", true}, {"label", "drive"}});
    return {{"t", "file-ls"}, {"path", ""}, {"entries", entries}};
}

} // namespace

std::string userKnownFolder(UserFiles& files, const std::string& name, bool create) {
    std::string folder = name == "documents"   ? userDir(files, "XDG_DOCUMENTS_DIR", "Documents")
                         : name == "downloads" ? userDir(files, "XDG_DOWNLOAD_DIR", "Downloads")
                                               : userDir(files, "XDG_DESKTOP_DIR", "Desktop");
    if (isFolderAs(files, folder)) return folder;
    if (!create) return {};
    // A fresh account has no desktop folder until its desktop makes one; the user's rights decide.
    int error = 0;
    files.makeFolder(folder, newFolderMode(files.account()), error);
    return isFolderAs(files, folder) ? folder : std::string();
}

std::vector<std::string> mountedFileSystems(const std::string& mountTable) {
    std::vector<std::string> mounts{"/"};
    std::ifstream table(mountTable);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string device, point;
        if (!(fields >> device >> point)) continue;
        point = unescapeMountPoint(point);
        const bool removable =
            isUnder(point, "/media") || isUnder(point, "/run/media") || isUnder(point, "/mnt");
        if (!removable) continue;
        bool seen = false;
        for (const std::string& known : mounts)
            seen = seen || known == point;
        if (!seen) mounts.push_back(point);
    }
    return mounts;
}

json folderListing(UserFiles* files, const std::string& path) {
    if (path.empty()) return startingPoints(files);
    std::string folder = path;
    if (folder.back() != '/') folder += '/';
    json entries = json::array();
    std::vector<FolderEntry> found;
    int error = 0;
    // Hidden names are skipped and the reading stops at the cap in the helper itself.
    if (folder.front() != '/' || !files || !files->listFolder(folder, maxListedEntries, true, found, error))
        return {{"t", "file-ls"}, {"path", repairUtf8(folder)}, {"error", "無法開啟資料夾"}};
    for (const FolderEntry& entry : found) {
        if (entries.size() >= maxListedEntries) break;
        if (entry.name.empty() || entry.name.front() == '.') continue;
        // A link stands for its target, as the helper saw it with the user's rights.
        const bool link = S_ISLNK(entry.info.st_mode) && entry.targetError == 0;
        const struct stat& shown = link ? entry.target : entry.info;
        const bool isFolder = S_ISDIR(shown.st_mode);
        const uint64_t size = isFolder ? 0 : static_cast<uint64_t>(shown.st_size);
        entries.push_back(
            {{"n", repairUtf8(entry.name)}, {"d", isFolder}, {"s", size}, {"m", unixMs(entry.info.st_mtim)}});
    }
    return {{"t", "file-ls"}, {"path", repairUtf8(folder)}, {"entries", entries}};
}
