#include "app/settings.h"
#include "app/json.h"

#include "platform/platform.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string configDir;

// host.json is a few hundred bytes; anything this large is not ours.
constexpr off_t maxSettingsFile = 1024 * 1024;
constexpr uint32_t maxPresetLength = 4096;
constexpr off_t maxProgramFile = 0x0FFFFFFF;

bool readWholeFile(int fd, std::string& text, off_t size) {
    text.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    char extra;
    return ::read(fd, &extra, 1) == 0; // the file did not grow while read
}

bool preadAll(int fd, char* data, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".")
           : slash == 0               ? std::string("/")
                                      : path.substr(0, slash);
}

} // namespace

std::string settingsPath(SettingsScope scope) {
    std::string folder;
    if (!configDir.empty()) {
        folder = configDir;
        createDirectories(folder, 0700);
    } else if (scope == SettingsScope::Machine) {
        folder = machineProgramDataDir() + "/vemka/host";
        createDirectories(folder, 0700);
    } else {
        const std::string base = userDataDir();
        folder = base.empty() ? std::string(".") : base + "/vemka";
        createDirectories(folder, 0700);
    }
    return folder + "/host.json";
}

SettingsLoad readSettings(Settings& settings, SettingsScope scope) {
    const std::string path = settingsPath(scope);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? SettingsLoad::Missing : SettingsLoad::Unreadable;
    struct stat info {};
    std::string text;
    const bool read = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= maxSettingsFile &&
                      readWholeFile(fd, text, info.st_size);
    ::close(fd);
    if (!read) return SettingsLoad::Unreadable;

    const nlohmann::json doc = parseOutsideJson(text);
    if (doc.is_discarded() || !doc.is_object()) return SettingsLoad::Unreadable;
    Settings loaded;
    std::string protectedToken;
    try {
        // A key of the wrong type fails the whole load.
        loaded.server = readString(doc, "server");
        loaded.id = readString(doc, "id");
        loaded.name = readString(doc, "name");
        protectedToken = readString(doc, "token");
        loaded.askConsent = readBool(doc, "askConsent", false);
        loaded.allowTerminal = readBool(doc, "allowTerminal", true);
        loaded.allowTerminalAdmin = readBool(doc, "allowTerminalAdmin", true);
        loaded.terminalIdleMinutes = readInt32(doc, "terminalIdleMinutes", 15);
    } catch (const BadField&) {
        return SettingsLoad::Unreadable;
    }
    loaded.token = unprotectToken(protectedToken, scope);
    settings = std::move(loaded);
    return SettingsLoad::Loaded;
}

bool loadSettings(Settings& settings, SettingsScope scope) {
    return readSettings(settings, scope) == SettingsLoad::Loaded;
}

std::string settingsText(const Settings& settings, const std::string& protectedToken) {
    for (const std::string* field : {&settings.server, &settings.id, &settings.name, &protectedToken})
        if (!isValidUtf8(*field)) return {};
    nlohmann::json doc = {
        {"allowTerminal", settings.allowTerminal},
        {"allowTerminalAdmin", settings.allowTerminalAdmin},
        {"askConsent", settings.askConsent},
        {"id", settings.id},
        {"name", settings.name},
        {"server", settings.server},
        {"terminalIdleMinutes", settings.terminalIdleMinutes},
        {"token", protectedToken},
    };
    std::string text;
    try {
        text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception&) {
        return {};
    }
    std::string crlf;
    crlf.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '\n') crlf.push_back('\r');
        crlf.push_back(c);
    }
    return crlf;
}

bool saveSettings(const Settings& settings, SettingsScope scope) {
    if (!isValidUtf8(settings.token)) return false;
    std::string protectedToken;
    if (!settings.token.empty()) {
        protectedToken = protectToken(settings.token, scope);
        if (protectedToken.empty()) return false; // never written in clear, and the old file stays
    }
    const std::string text = settingsText(settings, protectedToken);
    if (text.empty()) return false;

    const std::string path = settingsPath(scope);
    const std::string folder = folderOf(path);
    std::string temp = folder + "/.host.json.XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC); // mode 0600
    if (fd < 0) return false;
    bool ok = true;
    // Run by root (sudo) in a folder that belongs to the user: the file is the user's too.
    struct stat owner {};
    if (::geteuid() == 0 && ::stat(folder.c_str(), &owner) == 0 && owner.st_uid != 0)
        ok = ::fchown(fd, owner.st_uid, owner.st_gid) == 0;
    ok = ok && writeAll(fd, text) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

void deleteSettings(SettingsScope scope) {
    deleteSettingsFile(scope);
}

bool deleteSettingsFile(SettingsScope scope) {
    return ::unlink(settingsPath(scope).c_str()) == 0 || errno == ENOENT;
}

bool hasConfigDir() {
    return !configDir.empty();
}

void setConfigDir(const std::string& folder) {
    configDir = folder;
}

std::string normalizeServerUrl(const std::string& url) {
    std::string text = url;
    while (!text.empty() && (text.back() == '/' || text.back() == ' '))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && text[start] == ' ')
        ++start;
    text.erase(0, start);
    if (text.empty()) return text;
    auto startsWith = [&](const char* prefix) { return text.rfind(prefix, 0) == 0; };
    if (startsWith("https://")) return "wss://" + text.substr(8);
    if (startsWith("http://")) return "ws://" + text.substr(7);
    if (startsWith("ws://") || startsWith("wss://")) return text;
    return "wss://" + text;
}

std::string protectToken(const std::string& token, SettingsScope scope) {
    const std::string blob = protectData(token, scope == SettingsScope::Machine);
    return blob.empty() ? std::string() : base64Encode(blob);
}

std::string unprotectToken(const std::string& protectedText, SettingsScope scope) {
    if (protectedText.empty()) return {};
    const std::vector<uint8_t> bytes = base64Decode(protectedText);
    if (bytes.empty()) return {};
    std::string plain;
    if (!unprotectData(std::string(bytes.begin(), bytes.end()), scope == SettingsScope::Machine, plain))
        return {};
    return plain;
}

std::string readPresetServer() {
    const std::string path = ownExecutablePath();
    if (path.empty()) return {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string result;
    struct stat info {};
    char tail[12];
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 12 &&
        info.st_size <= maxProgramFile && preadAll(fd, tail, sizeof tail, info.st_size - 12) &&
        std::memcmp(tail + 4, "VEMKACFG", 8) == 0) {
        const uint32_t length = static_cast<uint32_t>(static_cast<unsigned char>(tail[0])) |
                                static_cast<uint32_t>(static_cast<unsigned char>(tail[1])) << 8 |
                                static_cast<uint32_t>(static_cast<unsigned char>(tail[2])) << 16 |
                                static_cast<uint32_t>(static_cast<unsigned char>(tail[3])) << 24;
        std::string json;
        if (length > 0 && length <= maxPresetLength && static_cast<off_t>(length) + 12 <= info.st_size &&
            (json.resize(length), preadAll(fd, json.data(), length, info.st_size - 12 - length))) {
            const nlohmann::json doc = parseOutsideJson(json);
            if (!doc.is_discarded() && doc.is_object()) {
                const auto it = doc.find("server");
                if (it != doc.end() && it->is_string()) result = it->get<std::string>();
            }
        }
    }
    ::close(fd);
    return result;
}
