// What the virtual display's add worker reported to its callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// What the add worker reported, in order.
class Reports {
public:
    std::function<void(const std::string&, const std::string&)> callback() {
        return [this](const std::string& state, const std::string& message) {
            std::lock_guard lock(mutex);
            list.emplace_back(state, message);
            changed.notify_all();
        };
    }
    // The first `count` reports, or fewer when they did not come within the limit.
    std::vector<std::pair<std::string, std::string>>
    waitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, limit, [&] { return list.size() >= count; });
        return list;
    }
    std::vector<std::pair<std::string, std::string>> now() {
        std::lock_guard lock(mutex);
        return list;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> list;
};

} // namespace testsupport
