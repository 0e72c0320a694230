// The frame slot: the newest picture between the capture thread and the stream thread.
#include "capture/capture.h"

#include <condition_variable>
#include <mutex>

namespace {

struct FrameSlot {
    std::mutex mutex;
    std::condition_variable condition;
    CapturedPicture newest;
    double captureMsSum = 0;
    int captureCount = 0;
};

FrameSlot frameSlot;

} // namespace

void publishPicture(const ScreenCapture& grabber, bool changed, double captureMs) {
    {
        std::lock_guard lock(frameSlot.mutex);
        frameSlot.captureMsSum += captureMs;
        frameSlot.captureCount += 1;
        CapturedPicture& newest = frameSlot.newest;
        if (changed || newest.sequence == 0) {
            const std::size_t bytes = static_cast<std::size_t>(grabber.width) * grabber.height * 4;
            newest.pixels.assign(grabber.pixels, grabber.pixels + bytes);
            newest.width = grabber.width;
            newest.height = grabber.height;
            newest.stride = grabber.width * 4;
            newest.sequence += 1;
        }
    }
    if (changed) frameSlot.condition.notify_one();
}

uint64_t takeNewestPicture(CapturedPicture& picture, std::chrono::milliseconds limit,
                           const std::function<bool(uint64_t newest)>& wake) {
    std::unique_lock lock(frameSlot.mutex);
    CapturedPicture& newest = frameSlot.newest;
    frameSlot.condition.wait_for(
        lock, limit, [&] { return newest.sequence != picture.sequence || wake(newest.sequence); });
    if (newest.sequence != 0 && newest.sequence != picture.sequence) {
        picture.pixels.swap(newest.pixels);
        newest.pixels.resize(picture.pixels.size());
        picture.width = newest.width;
        picture.height = newest.height;
        picture.stride = newest.stride;
        picture.sequence = newest.sequence;
    }
    return newest.sequence;
}

uint64_t newestPictureSequence() {
    std::lock_guard lock(frameSlot.mutex);
    return frameSlot.newest.sequence;
}

double takeMeanCaptureMs() {
    std::lock_guard lock(frameSlot.mutex);
    const double mean = frameSlot.captureCount ? frameSlot.captureMsSum / frameSlot.captureCount : 0;
    frameSlot.captureMsSum = 0;
    frameSlot.captureCount = 0;
    return mean;
}

void clearFrameSlot() {
    std::lock_guard lock(frameSlot.mutex);
    frameSlot.newest = CapturedPicture{};
}
