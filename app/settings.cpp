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

namespace {

// The load up to the token, which stays protected: what readSettings and the save's check share.
SettingsLoad parseSettingsFile(const std::string& path, Settings& loaded, std::string& protectedToken) {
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
    return SettingsLoad::Loaded;
}

// A host.json that is there but cannot be read may hold the only copy of a device token (a typo in a
// hand edit is enough): it goes to "host.json.bad" beside it, replacing an older one, before anything
// is written in its place. False when it had to move and could not. Only a file moves: a folder in
// its place makes the save fail as it would have.
bool moveUnreadableAside(const std::string& path, std::string* movedAside) {
    Settings ignored;
    std::string token;
    struct stat info {};
    if (parseSettingsFile(path, ignored, token) != SettingsLoad::Unreadable ||
        ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return true;
    const std::string aside = path + ".bad";
    if (::rename(path.c_str(), aside.c_str()) != 0) return false;
    if (movedAside) *movedAside = aside;
    return true;
}

} // namespace

SettingsLoad readSettings(Settings& settings, SettingsScope scope) {
    Settings loaded;
    std::string protectedToken;
    const SettingsLoad result = parseSettingsFile(settingsPath(scope), loaded, protectedToken);
    if (result != SettingsLoad::Loaded) return result;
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

bool saveSettings(const Settings& settings, SettingsScope scope, std::string* movedAside) {
    if (!isValidUtf8(settings.token)) return false;
    std::string protectedToken;
    if (!settings.token.empty()) {
        protectedToken = protectToken(settings.token, scope);
        if (protectedToken.empty()) return false; // never written in clear, and the old file stays
    }
    const std::string text = settingsText(settings, protectedToken);
    if (text.empty()) return false;

    const std::string path = settingsPath(scope);
    if (!moveUnreadableAside(path, movedAside)) return false;
    // A failed write leaves the old file as it was and reports no save.
    return writeFileAtomically(path, text, 0600);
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
    const auto trailer = path.empty() ? std::nullopt : readConfigTrailer(path);
    if (!trailer) return {};
    const nlohmann::json doc = parseOutsideJson(trailer->json);
    return doc.is_object() ? stringOr(doc, "server") : std::string();
}
