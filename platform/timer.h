// Calls made later on one shared timer thread, each of which its owner can take back. A call runs at
// most once, after its delay, never after its cancellation has returned; calls run one at a time, so
// they are kept short and catch what they throw (whatever escapes is dropped).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

// One scheduled call. Destroying the handle cancels it.
class Timer {
public:
    Timer() = default;
    Timer(Timer&& other) noexcept;
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

    // When this returns the call has either finished or will never start. From inside the call
    // itself it returns at once (the call is running, so it cannot be taken back).
    void cancel();
    // Due or running.
    bool pending() const;

private:
    friend Timer runAfter(std::chrono::milliseconds delay, std::function<void()> call);
    explicit Timer(uint64_t id) : id_(id) {}
    uint64_t id_ = 0;
};

[[nodiscard]] Timer runAfter(std::chrono::milliseconds delay, std::function<void()> call);

// The calls of one owner, taken back together when the owner ends.
class TimerGroup {
public:
    TimerGroup() = default;
    TimerGroup(const TimerGroup&) = delete;
    TimerGroup& operator=(const TimerGroup&) = delete;
    ~TimerGroup() { close(); }

    // Ignored once the group is closed.
    void runAfter(std::chrono::milliseconds delay, std::function<void()> call);
    // Cancels every call of the group (as Timer::cancel does) and refuses later ones.
    void close();

private:
    std::mutex mutex_;
    bool closed_ = false;
    std::vector<Timer> timers_;
};
