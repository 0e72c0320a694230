#include "service/service.h"

bool isProcessElevated() { return false; }
std::string machineDataDir() { return {}; }
std::string installTargetPath() { return {}; }
bool isServiceInstalled() { return false; }
