#include "platform/timer.h"

#include <condition_variable>
#include <map>
#include <set>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

class TimerThread {
public:
    uint64_t add(std::chrono::milliseconds delay, std::function<void()> call) {
        const auto due = Clock::now() + std::max(delay, std::chrono::milliseconds::zero());
        std::lock_guard lock(mutex_);
        if (!started_) {
            // Never joined: the process ends with _exit, not through static destructors.
            std::thread([this] { loop(); }).detach();
            started_ = true;
        }
        const uint64_t id = ++lastId_;
        calls_.emplace(id, Entry{due, std::move(call)});
        order_.emplace(due, id);
        wake_.notify_all();
        return id;
    }

    void cancel(uint64_t id) {
        std::function<void()> dropped; // destroyed outside the lock: it may own anything
        std::unique_lock lock(mutex_);
        auto it = calls_.find(id);
        if (it != calls_.end()) {
            order_.erase({it->second.due, id});
            dropped = std::move(it->second.call);
            calls_.erase(it);
            return;
        }
        if (std::this_thread::get_id() == worker_) return;
        finished_.wait(lock, [&] { return running_ != id; });
    }

    bool pending(uint64_t id) {
        std::lock_guard lock(mutex_);
        return running_ == id || calls_.count(id) != 0;
    }

private:
    struct Entry {
        Clock::time_point due;
        std::function<void()> call;
    };

    void loop() {
        std::unique_lock lock(mutex_);
        worker_ = std::this_thread::get_id();
        for (;;) {
            if (order_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto [due, id] = *order_.begin();
            if (Clock::now() < due) {
                wake_.wait_until(lock, due);
                continue;
            }
            order_.erase(order_.begin());
            auto it = calls_.find(id);
            std::function<void()> call = std::move(it->second.call);
            calls_.erase(it);
            running_ = id;
            lock.unlock();
            try {
                call();
            } catch (...) {
            }
            call = nullptr;
            lock.lock();
            running_ = 0;
            finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    bool started_ = false;
    std::thread::id worker_;
    uint64_t lastId_ = 0;
    uint64_t running_ = 0;
    std::map<uint64_t, Entry> calls_;
    std::set<std::pair<Clock::time_point, uint64_t>> order_;
};

TimerThread& timerThread() {
    static auto* instance = new TimerThread;
    return *instance;
}

} // namespace

Timer::Timer(Timer&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        cancel();
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

Timer::~Timer() {
    cancel();
}

void Timer::cancel() {
    if (id_ == 0) return;
    timerThread().cancel(std::exchange(id_, 0));
}

bool Timer::pending() const {
    return id_ != 0 && timerThread().pending(id_);
}

Timer runAfter(std::chrono::milliseconds delay, std::function<void()> call) {
    return Timer(timerThread().add(delay, std::move(call)));
}

void TimerGroup::runAfter(std::chrono::milliseconds delay, std::function<void()> call) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    std::erase_if(timers_, [](const Timer& timer) { return !timer.pending(); });
    timers_.push_back(::runAfter(delay, std::move(call)));
}

void TimerGroup::close() {
    std::vector<Timer> timers;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        timers.swap(timers_);
    }
    // Outside the lock: a running call of this group may itself schedule or close.
    for (Timer& timer : timers)
        timer.cancel();
}
