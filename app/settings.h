#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Settings {
    std::string server;
    std::string id;
    std::string name;
    std::string token; // plain only in memory
    bool askConsent = false;
    bool allowTerminal = true;
    bool allowTerminalAdmin = true;
    int32_t terminalIdleMinutes = 15;

    bool enrolled() const { return !id.empty() && !token.empty(); }
};

// Which settings a call means: the user's own, or the machine-wide ones of the service and its agent.
// It picks the folder (unless "--config-dir" named one) and the key that protects the token.
enum class SettingsScope { User, Machine };

std::string settingsPath(SettingsScope scope);
bool loadSettings(Settings& settings, SettingsScope scope);
// A host.json that exists but cannot be read is first moved to "host.json.bad" beside it (an older
// one is replaced); movedAside, when given, then receives that path. Nothing is written over it.
bool saveSettings(const Settings& settings, SettingsScope scope, std::string* movedAside = nullptr);
void deleteSettings(SettingsScope scope);
bool hasConfigDir();
// Set once by the entry, from "--config-dir", before any thread reads settings.
void setConfigDir(const std::string& folder);
std::string normalizeServerUrl(const std::string& url);
std::string protectToken(const std::string& token, SettingsScope scope);
std::string unprotectToken(const std::string& protectedText, SettingsScope scope);
std::string readPresetServer();

// loadSettings that tells a missing file from one that exists but cannot be read or parsed.
enum class SettingsLoad { Loaded, Missing, Unreadable };
SettingsLoad readSettings(Settings& settings, SettingsScope scope);
// Deletes host.json: true when it is gone afterwards (an absent file included).
bool deleteSettingsFile(SettingsScope scope);
// The exact text saveSettings writes (CRLF, sorted keys, indent 2); empty when a field is not UTF-8.
std::string settingsText(const Settings& settings, const std::string& protectedToken);
