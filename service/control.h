// The service manager behind installService and friends: a systemd unit where systemd runs, else a
// runit service folder. Declared here for the service's own code and its tests.
#pragma once

#include <chrono>
#include <string>

inline constexpr char serviceName[] = "VemkaHost";
inline constexpr char serviceDisplayName[] = "Palvane 被控端";
inline constexpr char serviceDescription[] =
    "讓這台電腦可以被遠端控制（Palvane PoC），包含系統管理員視窗、UAC 與登入畫面。";

enum class ServiceBackEnd { Systemd, Runit };
// systemd only when it is the init system and no test root is in force.
ServiceBackEnd serviceBackEnd();

enum class ServiceState { Missing, Stopped, Running };
ServiceState queryService();
// Asks a running service to stop and waits for it (about 15 s); true when it was or became stopped.
bool stopService();

// The supervised folder runsvdir watches, and the link to the service folder inside it.
std::string supervisedDir();
std::string supervisedLink();

// The registration texts for a program path.
std::string systemdUnitText(const std::string& program);
std::string runitRunScript(const std::string& program);
std::string runitFinishScript();

// The uninstall entry: a desktop-entry file that runs "--uninstall-gui".
std::string uninstallEntryPath();
std::string uninstallEntryText(const std::string& program, long long sizeKiB);

// The Ctrl+Alt+Del policy ("SoftwareSASGeneration"), a KEY=VALUE file in the machine data folder.
// Bit 0: services may send the chord.
std::string sasPolicyPath();
// Makes sure services may send it: missing or unreadable becomes 1, 0 becomes 1, 2 becomes 3.
void allowServiceSas();
bool serviceSasAllowed();

// How long the service manager side waits; tests shorten them.
struct ServiceControlTiming {
    std::chrono::milliseconds supervisorPickUp{8000}; // runsvdir looks for new folders every 5 s
    std::chrono::milliseconds stopLimit{15000};       // 60 polls 250 ms apart
    std::chrono::milliseconds startLimit{15000};      // until the supervisor has the service running
};
ServiceControlTiming& serviceControlTiming();
