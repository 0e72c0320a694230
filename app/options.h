#pragma once

#include "app/settings.h"

#include <cstdint>
#include <string>

// Run-time options: filled by parseArgs, completed from the saved settings by main.
struct Options {
    std::string server;
    std::string id;
    std::string password;
    std::string token;
    std::string name;
    bool adhoc = false;
    bool setup = false;
    bool forget = false;
    bool installService = false;
    bool uninstallService = false;
    bool service = false;
    bool agent = false;
    std::string logFile;
    int32_t fps = 30;
    int32_t bitrate = 4000;
    bool testPattern = false;
    int32_t bench = 0;
    bool relayOnly = false;
    bool insecure = false;
    bool wsRelay = false;
    bool ask = false;
    bool gui = false;
    bool adhocGui = false;
    bool installGui = false;
    bool uninstallGui = false;
    bool checkUpdate = false;
    int32_t enableTerminal = -1;
    int32_t enableTerminalAdmin = -1;
    // Applied by the entry before any mode runs: parsing itself changes nothing outside the record.
    bool dryInput = false;
    std::string configDir;
    // The settings this run reads and writes: machine-wide for the service's installation and agent.
    SettingsScope settingsScope = SettingsScope::User;
    // A window shows the temporary password: the log (a file in the window modes) leaves it out.
    bool windowed = false;
};

// May end the process ("--version", "--help", an unrecognised option, a refused number); otherwise it
// only fills the record.
Options parseArgs(int argc, char** argv);

// parseArgs without ending the process: -1 to go on, else the exit code, with the text to print in output.
int parseCommandLine(int argc, char** argv, Options& options, std::string& output);
// Leading white space, an optional sign, decimal digits; the rest is ignored. False without digits or
// when the value does not fit 32 bits.
bool parseDecimal(const std::string& text, int32_t& value);
const std::string& usageMessage();
