// A virtual monitor for a console whose screen is off or whose lid is closed, so that the viewer sees a
// desktop instead of a black picture.
#pragma once

#include <functional>
#include <string>

// Starts the power watch on first use. True when the display is off or unknown, or the lid is closed.
bool noUsableScreen();
// callback(state, message) gets "installing", "failed" and "on", on the add worker's thread. Returns at
// once; a request while a display is being added or exists starts nothing.
void requestVirtualDisplay(
    std::function<void(const std::string& state, const std::string& message)> callback);
bool isVirtualDisplayAdded();
// The display is no longer wanted; an added one is removed (an add still running removes its own).
void removeVirtualDisplay();
// Undoes the virtual monitors that hosts which have ended left on the console's display.
void removeStaleVirtualDisplays();
// True for a monitor name of ours that the console's display lists now, held by a live host.
bool isVirtualDisplayDevice(const std::string& deviceName);
// The lid was closed at the last request and is open now.
bool lidReopenedSinceAdd();
// "display off|on|dimmed|unknown, lid closed|open|unknown", for log lines.
std::string describePowerState();
// Sends the "vdisplay" report to the viewer; "on" also asks for a grabber rebuild and a key frame.
void sendVirtualDisplayState(const std::string& state, const std::string& message);
// "[vdisplay] " + text in the log.
void logVdisplay(const std::string& text);
