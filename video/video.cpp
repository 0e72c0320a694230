// Stand-ins until the stream thread is built.
#include "video/video.h"

#include "app/not_built.h"
#include "signal/signal.h"

#include <chrono>
#include <thread>

std::atomic<bool> keyFrameRequested{true};
std::atomic<int> targetBitrate{0};
StreamStats streamStats;
std::mutex statsMutex;

void streamThread(Options) {
    while (hostRunning.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

int runBenchmark(const Options&, int) { return modeNotBuilt("--bench"); }
