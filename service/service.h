#pragma once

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

int runServiceDispatcher();
bool installService(std::string& error);
bool uninstallService(std::string& error);
void startAgentStopWatcher();
void protectDataFolder(const std::string& folder);
