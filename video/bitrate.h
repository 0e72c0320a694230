// Bitrate back-off on refused relay sends and recovery on clean windows, as a pure object over a clock
// and the viewer's buffered byte count.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

class BitrateController {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;
    using BufferedAmount = std::function<std::size_t()>;

    // Recovery waits while more than this is still queued for the viewer (a quarter of the relay's limit).
    static constexpr std::size_t recoveryBufferLimit = 512 * 1024;

    BitrateController(int configuredKbps, Clock clock, BufferedAmount buffered);

    int bitrate() const { return current; }
    int configured() const { return configuredKbps; }
    int floor() const { return floorKbps; }

    // A relay send was refused: the lowered bitrate, or nothing when it is already at the floor.
    std::optional<int> onRefusedSend();
    // The end of a statistics window: the raised bitrate after a clean window, or nothing.
    std::optional<int> onWindowEnd(bool refusedInWindow);
    // Nobody receives video: the configured bitrate again when it differed.
    std::optional<int> onIdle();

private:
    int configuredKbps;
    int floorKbps;
    int current;
    Clock clock;
    BufferedAmount buffered;
    TimePoint lastChange;
};
