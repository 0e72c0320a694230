#pragma once

#include <functional>
#include <string>

bool noUsableScreen();
void requestVirtualDisplay(std::function<void(const std::string& state, const std::string& message)> callback);
bool isVirtualDisplayAdded();
void removeVirtualDisplay();
bool isVirtualDisplayDevice(const std::string& deviceName);
bool lidReopenedSinceAdd();
// "display off|on|dimmed|unknown, lid closed|open|unknown", for log lines.
std::string describePowerState();
// Sends the "vdisplay" report to the viewer; "on" also asks for a grabber rebuild and a key frame.
void sendVirtualDisplayState(const std::string& state, const std::string& message);
