// The process-wide video values: every writer of them is in this file.
#include "video/video.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<bool> keyFrameRequested{true};
std::atomic<int> targetBitrate{0}; // kbps
StreamStats streamStats;
std::mutex statsMutex;

} // namespace

void requestKeyFrame() {
    keyFrameRequested.store(true);
}

bool keyFrameRequestPending() {
    return keyFrameRequested.load();
}

bool takeKeyFrameRequest() {
    return keyFrameRequested.exchange(false);
}

int targetBitrateKbps() {
    return targetBitrate.load();
}

void setTargetBitrate(int kbps) {
    targetBitrate.store(kbps);
}

StreamStats streamStatsSnapshot() {
    std::lock_guard lock(statsMutex);
    return streamStats;
}

void updateStreamStats(const std::function<void(StreamStats&)>& change) {
    std::lock_guard lock(statsMutex);
    change(streamStats);
}
