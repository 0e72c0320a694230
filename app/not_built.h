#pragma once

#include <string>

// The entry of a mode this build does not have yet: says so on the console, result 1.
int modeNotBuilt(const std::string& mode);
