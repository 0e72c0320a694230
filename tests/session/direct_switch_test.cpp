// The relay-to-direct switch, driven through tables of time points.
#include "session/direct_switch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

enum class Event { startRelay, trackOpened, rtcOk, rtcBad, picture };

struct Step {
    std::chrono::milliseconds at; // since the start of the case
    Event event;
    bool result = false;         // startRelay, rtcOk, rtcBad: whether it acted
    DirectSwitch::Route route{}; // picture: where it goes
};

constexpr DirectSwitch::Route relayOnly{false, true, false};
constexpr DirectSwitch::Route bothWays{true, true, false};
constexpr DirectSwitch::Route trackOnly{true, false, false};
constexpr DirectSwitch::Route timedOut{true, false, true};

std::string describe(const DirectSwitch::Route& r) {
    return std::string(r.track ? "track" : "-") + "/" + (r.relay ? "relay" : "-") +
           (r.testTimedOut ? "/timeout" : "");
}

void run(const std::vector<Step>& steps) {
    DirectSwitch::TimePoint now{};
    const DirectSwitch::TimePoint start = now;
    DirectSwitch direct([&] { return now; });
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(step.at.count()) + " ms");
        now = start + step.at;
        switch (step.event) {
        case Event::startRelay:
            EXPECT_EQ(direct.startRelay(), step.result);
            break;
        case Event::trackOpened:
            direct.trackOpened();
            break;
        case Event::rtcOk:
            EXPECT_EQ(direct.answer(true), step.result);
            break;
        case Event::rtcBad:
            EXPECT_EQ(direct.answer(false), step.result);
            break;
        case Event::picture: {
            const DirectSwitch::Route route = direct.route();
            EXPECT_EQ(describe(route), describe(step.route));
            break;
        }
        }
    }
}

} // namespace

TEST(DirectSwitch, SilenceForTheTestsLengthHandsOverToTheTrack) {
    run({
        {0ms, Event::picture, false, trackOnly}, // nothing started: only a track could carry it
        {0ms, Event::startRelay, true},
        {0ms, Event::startRelay, false},
        {10ms, Event::picture, false, relayOnly},
        {1000ms, Event::trackOpened},
        {1000ms, Event::picture, false, bothWays},
        {16000ms, Event::picture, false, bothWays}, // exactly 15 s is still the test
        {16001ms, Event::picture, false, timedOut},
        {16002ms, Event::picture, false, trackOnly},
        {17000ms, Event::rtcOk, false}, // too late: the test is over
        {17000ms, Event::picture, false, trackOnly},
    });
}

TEST(DirectSwitch, TheViewersAnswerEndsTheTestOnce) {
    run({
        {0ms, Event::startRelay, true},
        {500ms, Event::trackOpened},
        {600ms, Event::picture, false, bothWays},
        {700ms, Event::rtcOk, true},
        {700ms, Event::rtcBad, false},
        {800ms, Event::picture, false, trackOnly},
        {60000ms, Event::picture, false, trackOnly},
    });
    run({
        {0ms, Event::startRelay, true},
        {500ms, Event::trackOpened},
        {700ms, Event::rtcBad, true},
        {700ms, Event::rtcOk, false},
        {800ms, Event::picture, false, relayOnly},
        {60000ms, Event::picture, false, relayOnly}, // no time-out after a "rtc-bad"
    });
}

TEST(DirectSwitch, NoTestWithoutTheRelayOrBeforeTheTrackOpens) {
    run({
        {0ms, Event::rtcOk, false},
        {0ms, Event::trackOpened}, // WebRTC alone: nothing to test
        {1ms, Event::picture, false, trackOnly},
        {20000ms, Event::picture, false, trackOnly},
    });
    run({
        {0ms, Event::startRelay, true},
        {0ms, Event::rtcOk, false}, // an answer before the track opened
        {20000ms, Event::picture, false, relayOnly},
        {20000ms, Event::trackOpened}, // the test's clock starts at the opening, not the session
        {34000ms, Event::picture, false, bothWays},
        {35001ms, Event::picture, false, timedOut},
    });
}
