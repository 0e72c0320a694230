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

std::string settingsPath();
bool loadSettings(Settings& settings);
bool saveSettings(const Settings& settings);
void deleteSettings();
bool hasConfigDir();
void setConfigDir(const std::string& folder);
void setMachineWideSettings(bool machineWide);
std::string normalizeServerUrl(const std::string& url);
std::string protectToken(const std::string& token);
std::string unprotectToken(const std::string& protectedText);
std::string readPresetServer();

// loadSettings that tells a missing file from one that exists but cannot be read or parsed.
enum class SettingsLoad { Loaded, Missing, Unreadable };
SettingsLoad readSettings(Settings& settings);
// Deletes host.json: true when it is gone afterwards (an absent file included).
bool deleteSettingsFile();
// The exact text saveSettings writes (CRLF, sorted keys, indent 2); empty when a field is not UTF-8.
std::string settingsText(const Settings& settings, const std::string& protectedToken);
