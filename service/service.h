#pragma once

#include <chrono>
#include <string>

bool isProcessElevated();
std::string machineDataDir();    // the machine-wide data folder (created by the caller)
std::string installTargetPath(); // where the installation copies the program
bool isServiceInstalled();
// The service's registration: a systemd unit file, or a runit service folder where systemd does not run.
std::string serviceUnitPath();
std::string runitServiceDir();

// Asks the service for Ctrl+Alt+Del; false when no service answers.
bool requestSas();

// "--service": 1 unless the service layer started us (TOVREX_SERVICE_CONTEXT=1 as root).
int runServiceDispatcher();
// The service body: runs until SIGTERM; 0 after a stop, 1 when it cannot set up its events.
int serviceMain();
bool installService(std::string& error);
bool uninstallService(std::string& error);
// In the agent: ends the process at once when the service sets the agent-stop event.
void startAgentStopWatcher();
// Root-owned, mode 0700: nobody else reaches the machine-wide data.
bool protectDataFolder(const std::string& folder);

// The service's events, FIFOs in a root-only runtime folder.
std::string serviceRuntimeDir();
std::string agentStopEventPath();
std::string sasEventPath();

// The service loop's waits; tests shorten them.
struct ServiceLoopTiming {
    std::chrono::milliseconds pass{5000};         // the console session is looked at again
    std::chrono::milliseconds agentStop{5000};    // for the agent to end after its stop event
    std::chrono::milliseconds agentRestart{2000}; // after the agent ended by itself
};
ServiceLoopTiming& serviceLoopTiming();
