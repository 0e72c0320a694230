/*
 * Cuts the bitrate by three tenths on a refused send, raises it by a tenth plus 100 kbps after a
 * clean window, and restores the configured value when idle. Cuts and raises stamp lastChange, so
 * a raise comes more than 5 seconds after the latest of either.
 */
#include "video/bitrate.h"

#include <algorithm>
#include <utility>

BitrateController::BitrateController(int configuredKbps_, Clock clock_, BufferedAmount buffered_)
    : configuredKbps(configuredKbps_), floorKbps(std::max(600, configuredKbps_ / 6)),
      current(configuredKbps_), clock(std::move(clock_)), buffered(std::move(buffered_)),
      lastChange(clock()) {}

std::optional<int> BitrateController::onRefusedSend() {
    if (current <= floorKbps) return std::nullopt;
    // With 6000 configured the floor is 1000: 6000 drops to 4200, then 2940, and a raise from 2940
    // gives 3334.
    current = std::max(floorKbps, static_cast<int>(static_cast<long long>(current) * 7 / 10));
    lastChange = clock();
    return current;
}

std::optional<int> BitrateController::onWindowEnd(bool refusedInWindow) {
    const TimePoint now = clock();
    if (refusedInWindow || current >= configuredKbps || now - lastChange <= std::chrono::seconds(5))
        return std::nullopt;
    // A socket that still holds a backlog would refuse the very next pictures.
    if (buffered && buffered() > recoveryBufferLimit) return std::nullopt;
    current = static_cast<int>(
        std::min<long long>(configuredKbps, static_cast<long long>(current) * 11 / 10 + 100));
    lastChange = now;
    return current;
}

std::optional<int> BitrateController::onIdle() {
    if (current == configuredKbps) return std::nullopt;
    current = configuredKbps;
    return current;
}
