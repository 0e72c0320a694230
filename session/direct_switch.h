// The way from the server's relay to the direct WebRTC path, as a pure object over an injected clock.
// Video goes through the relay first. When the video track opens while it does, the direct test runs:
// pictures go both ways until the viewer answers "rtc-ok" (direct only from then on), "rtc-bad" (the
// relay stays) or the test's length passes without an answer (direct only).
#pragma once

#include <chrono>
#include <functional>
#include <utility>

class DirectSwitch {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    using Clock = std::function<TimePoint()>;
    static constexpr Duration defaultTestLength = std::chrono::seconds(15);

    explicit DirectSwitch(Clock clock, Duration testLength = defaultTestLength)
        : clock(std::move(clock)), testLength(testLength) {}

    // False when the relay already carries the video.
    bool startRelay();
    // The video track opened: the test starts now, if video goes through the relay.
    void trackOpened();
    // The viewer's answer; false when no test runs, and then it changes nothing.
    bool answer(bool directVideoShown);

    struct Route {
        bool track = false;
        bool relay = false;
        bool testTimedOut = false; // this picture ended the test: the first one for the track alone
    };
    // Where the picture of this moment goes.
    Route route();

    bool relayActive() const { return relay; }
    bool testRunning() const { return testing; }

private:
    Clock clock;
    Duration testLength;
    bool relay = false;
    bool testing = false;
    TimePoint testStart{};
};
