#include "video/bitrate.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

struct FakeWorld {
    BitrateController::TimePoint now{};
    std::size_t buffered = 0;
    BitrateController make(int kbps) {
        return BitrateController(
            kbps, [this] { return now; }, [this] { return buffered; });
    }
};

} // namespace

TEST(Bitrate, BacksOffToTheFloorAndRecoversStepByStep) {
    FakeWorld world;
    auto control = world.make(4000);
    EXPECT_EQ(control.floor(), 666);
    for (int expected : {2800, 1960, 1372, 960, 672, 666}) {
        world.now += 100ms;
        EXPECT_EQ(control.onRefusedSend(), expected);
    }
    EXPECT_EQ(control.onRefusedSend(), std::nullopt) << "stays at the floor";
    EXPECT_EQ(control.bitrate(), 666);

    // Each step needs a clean window more than 5 s after the last change.
    for (int expected : {832, 1015, 1216, 1437, 1680, 1948, 2242, 2566, 2922, 3314, 3745, 4000}) {
        world.now += 5s;
        EXPECT_EQ(control.onWindowEnd(false), std::nullopt) << "exactly 5 s is not enough";
        world.now += 1ms;
        EXPECT_EQ(control.onWindowEnd(false), expected);
    }
    world.now += 10s;
    EXPECT_EQ(control.onWindowEnd(false), std::nullopt) << "never above the configured bitrate";
}

TEST(Bitrate, RecoveryWaitsForACleanWindowAndAnEmptyQueue) {
    FakeWorld world;
    auto control = world.make(4000);
    control.onRefusedSend();
    struct Step {
        std::chrono::milliseconds later;
        bool refused;
        std::size_t buffered;
        std::optional<int> result;
    } steps[] = {
        {6s, true, 0, std::nullopt},           // a refusal in the window
        {1s, false, 600 * 1024, std::nullopt}, // the socket still holds a backlog
        {1s, false, 512 * 1024, 3180},         // at the limit: raised
        {1s, false, 0, std::nullopt},          // less than 5 s since that change
        {5001ms, false, 0, 3598},
    };
    for (const auto& step : steps) {
        world.now += step.later;
        world.buffered = step.buffered;
        EXPECT_EQ(control.onWindowEnd(step.refused), step.result);
    }
}

TEST(Bitrate, FloorAndIdle) {
    struct {
        int configured, floor;
    } floors[] = {{4000, 666}, {3605, 600}, {3606, 601}, {500, 600}, {100, 600}, {60000, 10000}};
    FakeWorld world;
    for (const auto& f : floors)
        EXPECT_EQ(world.make(f.configured).floor(), f.floor) << f.configured;

    // At or below the floor nothing is lowered.
    auto low = world.make(500);
    EXPECT_EQ(low.onRefusedSend(), std::nullopt);
    EXPECT_EQ(low.bitrate(), 500);

    // Idle restores the configured bitrate at once.
    auto control = world.make(4000);
    control.onRefusedSend();
    control.onRefusedSend();
    EXPECT_EQ(control.onIdle(), 4000);
    EXPECT_EQ(control.onIdle(), std::nullopt);
}
