#pragma once

#include "app/options.h"

#include <atomic>
#include <mutex>
#include <string>

extern std::atomic<bool> keyFrameRequested; // initially true
extern std::atomic<int> targetBitrate;      // kbps

struct StreamStats {
    double fps = 0;
    double kbps = 0;
    double captureMs = 0;
    double convertMs = 0;
    double encodeMs = 0;
    int width = 0;
    int height = 0;
    std::string encoder;
    std::string grabber;
    uint64_t dropped = 0;
};

extern StreamStats streamStats;
extern std::mutex statsMutex;

// Thread body started once by the connect loop; returns when hostRunning clears.
void streamThread(Options options);
int runBenchmark(const Options& options, int frames);
