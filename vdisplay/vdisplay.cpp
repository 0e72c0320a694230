// Stand-ins until the virtual display is built: no display is ever added.
#include "vdisplay/vdisplay.h"

bool noUsableScreen() { return false; }
void requestVirtualDisplay(std::function<void(const std::string&, const std::string&)>) {}
bool isVirtualDisplayAdded() { return false; }
void removeVirtualDisplay() {}
bool isVirtualDisplayDevice(const std::string&) { return false; }
