#pragma once

#include <functional>
#include <string>

bool noUsableScreen();
void requestVirtualDisplay(std::function<void(const std::string& state, const std::string& message)> callback);
bool isVirtualDisplayAdded();
void removeVirtualDisplay();
bool isVirtualDisplayDevice(const std::string& deviceName);
