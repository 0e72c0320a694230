#include "app/running.h"

std::atomic<bool> hostRunning{true};
