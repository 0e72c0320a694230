#include "rtc/impl/gst_event_pump.h"

#include "rtc/hw_transform.h"

namespace hw {

void EventPump::post(int type) {
    {
        std::lock_guard lock(mutex);
        if (stopping) return;
        queue.push_back(type);
    }
    wake.notify_one();
}

void EventPump::fail() {
    {
        std::lock_guard lock(mutex);
        failed = true;
    }
    wake.notify_one();
}

void EventPump::stop() {
    std::lock_guard lock(mutex);
    stopping = true;
}

bool EventPump::hasFailed() {
    std::lock_guard lock(mutex);
    return failed;
}

int EventPump::wait(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock lock(mutex);
    wake.wait_until(lock, deadline, [&] { return !queue.empty() || failed; });
    if (!queue.empty()) {
        const int type = queue.front();
        queue.pop_front();
        return type;
    }
    return failed ? failedEvent : noEvent;
}

} // namespace hw
