// The events of an asynchronous encoder, posted from the engine's threads and waited for by the
// encoding thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace hw {

class EventPump {
public:
    // Queued in arrival order; nothing more is queued once stop() was called.
    void post(int type);
    // The source reported an error: wait() gives failedEvent once the queue is empty.
    void fail();
    void stop();
    // The oldest queued event, else failedEvent when the source failed, else noEvent after ms.
    int wait(int ms);
    // Whether fail() was called, whatever is still queued.
    bool hasFailed();

private:
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<int> queue;
    bool stopping = false;
    bool failed = false;
};

} // namespace hw
