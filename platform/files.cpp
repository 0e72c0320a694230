// Whole-file writes that never leave a half-written file, and the configuration trailer of a program.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char trailerMagic[] = "VEMKACFG";
constexpr std::size_t trailerTail = 12; // the length and the magic
constexpr std::size_t maxTrailerJson = 4096;
constexpr uint64_t maxProgramFile = 0x10000000;

bool preadAll(int fd, char* data, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A folder flush that the file system does not support is no failure of ours.
bool syncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
    return close(fd) == 0 && ok;
}

} // namespace

bool writeAll(int fd, const void* data, std::size_t size) {
    auto bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool giveToFolderOwner(int fd, const std::string& folder) {
    struct stat owner {};
    if (geteuid() != 0 || stat(folder.c_str(), &owner) != 0 || owner.st_uid == 0) return true;
    return fchown(fd, owner.st_uid, owner.st_gid) == 0;
}

bool writeFileAtomically(const std::string& path, const std::string& data, unsigned mode) {
    if (path.empty() || path.back() == '/') return false;
    const std::string folder = folderOf(path);
    const std::string name = path.substr(path.rfind('/') + 1);
    std::string temp = folder + "/." + name + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0 && giveToFolderOwner(fd, folder);
    ok = ok && writeAll(fd, data.data(), data.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return syncFolder(folder);
}

// mkostemp's six characters are letters and digits.
bool isAtomicWriteTemporary(const std::string& fileName, const std::string& target) {
    const std::string prefix = "." + target + ".";
    constexpr std::size_t unique = 6;
    if (fileName.size() != prefix.size() + unique || fileName.compare(0, prefix.size(), prefix) != 0)
        return false;
    return std::all_of(
        fileName.begin() + static_cast<std::ptrdiff_t>(prefix.size()), fileName.end(),
        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

std::optional<ConfigTrailer> readConfigTrailer(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(trailerTail) ||
        static_cast<uint64_t>(st.st_size) >= maxProgramFile)
        return std::nullopt;
    unsigned char tail[trailerTail];
    if (!preadAll(fd, reinterpret_cast<char*>(tail), sizeof tail,
                  st.st_size - static_cast<off_t>(trailerTail)) ||
        std::memcmp(tail + 4, trailerMagic, 8) != 0)
        return std::nullopt;
    const std::size_t length = std::size_t(tail[0]) | std::size_t(tail[1]) << 8 | std::size_t(tail[2]) << 16 |
                               std::size_t(tail[3]) << 24;
    if (length > maxTrailerJson || length + trailerTail > static_cast<uint64_t>(st.st_size))
        return std::nullopt;
    ConfigTrailer trailer;
    trailer.json.resize(length);
    trailer.size = length + trailerTail;
    if (!preadAll(fd, trailer.json.data(), length, st.st_size - static_cast<off_t>(trailer.size)))
        return std::nullopt;
    return trailer;
}

std::optional<ConfigTrailer> readConfigTrailer(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto trailer = readConfigTrailer(fd);
    close(fd);
    return trailer;
}
