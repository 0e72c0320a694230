// Stand-ins until the virtual display is built: no display is ever added.
#include "vdisplay/vdisplay.h"

bool noUsableScreen() { return false; }
void requestVirtualDisplay(std::function<void(const std::string&, const std::string&)>) {}
bool isVirtualDisplayAdded() { return false; }
void removeVirtualDisplay() {}
bool isVirtualDisplayDevice(const std::string&) { return false; }
bool lidReopenedSinceAdd() { return false; }
std::string describePowerState() { return "display unknown, lid unknown"; }
void sendVirtualDisplayState(const std::string&, const std::string&) {}
