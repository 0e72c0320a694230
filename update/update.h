#pragma once

#include <string>

// One update check: true when a new version was downloaded and verified. result gets the text to print.
bool checkForUpdate(const std::string& server, std::string& result);
