// Waiting for the capture thread's pictures in the frame slot.
#pragma once

#include "video/video.h"

#include <chrono>
#include <optional>

// Waits until a picture of this size newer than `after` is published, and takes it out of the slot.
inline std::optional<CapturedPicture> waitForPicture(int width, int height, uint64_t after,
                                                     std::chrono::milliseconds timeout) {
    CapturedPicture picture;
    picture.sequence = after;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto now = std::chrono::steady_clock::now(); now < deadline;
         now = std::chrono::steady_clock::now()) {
        takeNewestPicture(picture, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                          [](uint64_t) { return false; });
        if (picture.sequence > after && picture.width == width && picture.height == height) return picture;
    }
    return std::nullopt;
}
