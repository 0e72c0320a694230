#pragma once

#include <atomic>

// The host runs until its connect loop stops; the threads below it return once this clears.
extern std::atomic<bool> hostRunning; // initially true; never set again once cleared
