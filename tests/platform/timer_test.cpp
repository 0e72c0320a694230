#include "platform/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// What the timer thread did, in order.
struct CallLog {
    std::mutex mutex;
    std::vector<int> calls;
    void add(int n) {
        std::lock_guard lock(mutex);
        calls.push_back(n);
    }
    std::vector<int> get() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

} // namespace

TEST(Timer, RunsOnceInDueOrderWhileALaterOneWaits) {
    CallLog log;
    std::promise<void> done;
    Timer distant = runAfter(1h, [&] { log.add(9); });
    Timer early = runAfter(0ms, [&] { log.add(1); });
    Timer second = runAfter(10ms, [&] {
        log.add(2);
        done.set_value();
    });
    done.get_future().wait();
    EXPECT_EQ(log.get(), (std::vector<int>{1, 2}));
    EXPECT_FALSE(early.pending());
    EXPECT_TRUE(distant.pending());
}

TEST(Timer, CancelledOrDroppedCallsNeverRun) {
    CallLog log;
    std::promise<void> done;
    Timer cancelled = runAfter(5ms, [&] { log.add(1); });
    {
        Timer dropped = runAfter(5ms, [&] { log.add(2); });
    }
    Timer replaced = runAfter(5ms, [&] { log.add(3); });
    replaced = runAfter(5ms, [&] { log.add(4); });
    cancelled.cancel();
    EXPECT_FALSE(cancelled.pending());
    // Due after the others: had they not been taken back, they would have run before it.
    Timer after = runAfter(20ms, [&] {
        log.add(5);
        done.set_value();
    });
    done.get_future().wait();
    EXPECT_EQ(log.get(), (std::vector<int>{4, 5}));
}

TEST(Timer, CancelWaitsForARunningCall) {
    std::promise<void> started;
    std::promise<void> release;
    std::atomic<bool> finished{false};
    Timer timer = runAfter(0ms, [&] {
        started.set_value();
        release.get_future().wait();
        finished = true;
    });
    started.get_future().wait();
    EXPECT_TRUE(timer.pending());
    auto cancelling = std::async(std::launch::async, [&] {
        timer.cancel();
        return finished.load();
    });
    release.set_value();
    EXPECT_TRUE(cancelling.get()) << "cancel returned while the call was still running";
}

TEST(Timer, ACallMayCancelItselfAndSchedule) {
    std::promise<void> chained;
    Timer next;
    Timer self;
    std::promise<void> scheduled;
    self = runAfter(0ms, [&] {
        scheduled.get_future().wait();
        self.cancel(); // would wait for itself forever
        next = runAfter(0ms, [&] { chained.set_value(); });
    });
    scheduled.set_value();
    chained.get_future().wait();
}

TEST(Timer, AThrowingCallDoesNotStopTheOthers) {
    std::promise<void> done;
    Timer bad = runAfter(0ms, [] { throw std::runtime_error("boom"); });
    Timer good = runAfter(5ms, [&] { done.set_value(); });
    done.get_future().wait();
}

TEST(TimerGroup, CloseTakesBackEveryCallAndRefusesLaterOnes) {
    CallLog log;
    std::promise<void> done;
    auto group = std::make_unique<TimerGroup>();
    group->runAfter(5ms, [&] { log.add(1); });
    group->runAfter(10ms, [&] { log.add(2); });
    group->close();
    group->runAfter(0ms, [&] { log.add(3); });
    TimerGroup other;
    other.runAfter(20ms, [&] {
        log.add(4);
        done.set_value();
    });
    done.get_future().wait();
    EXPECT_EQ(log.get(), (std::vector<int>{4}));
}

TEST(TimerGroup, DestroyingTheGroupCancelsItsCalls) {
    CallLog log;
    std::promise<void> done;
    {
        TimerGroup group;
        for (int i = 0; i < 3; ++i)
            group.runAfter(5ms, [&log, i] { log.add(i); });
    }
    Timer after = runAfter(20ms, [&] {
        log.add(9);
        done.set_value();
    });
    done.get_future().wait();
    EXPECT_EQ(log.get(), (std::vector<int>{9}));
}

TEST(TimerGroup, ACallOfTheGroupMayCloseIt) {
    std::promise<void> done;
    TimerGroup group;
    group.runAfter(0ms, [&] {
        group.close();
        done.set_value();
    });
    done.get_future().wait();
}
