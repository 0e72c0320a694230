// Collects the host's log lines while it lives, in place of standard output.
#pragma once

#include "app/log.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class LogRecorder {
public:
    LogRecorder() {
        // The sink owns the lines, so a line written while the recorder goes away still has a home.
        setLogSink([lines = lines_](const std::string& line) { lines->add(line); });
    }
    ~LogRecorder() { resetLogSink(); }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    std::vector<std::string> lines() const { return lines_->get(); }
    // Every line so far, each ended by a line break, as standard output would hold them.
    std::string text() const {
        std::string out;
        for (const std::string& line : lines_->get())
            out += line + "\n";
        return out;
    }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
    // Waits until a line contains part; false when none did within the limit.
    bool waitFor(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        return lines_->waitFor(part, limit);
    }
    void clear() { lines_->clear(); }

private:
    struct Lines {
        mutable std::mutex mutex;
        std::condition_variable added;
        std::vector<std::string> all;
        void add(const std::string& line) {
            {
                std::lock_guard lock(mutex);
                all.push_back(line);
            }
            added.notify_all();
        }
        std::vector<std::string> get() const {
            std::lock_guard lock(mutex);
            return all;
        }
        void clear() {
            std::lock_guard lock(mutex);
            all.clear();
        }
        bool waitFor(const std::string& part, std::chrono::milliseconds limit) {
            std::unique_lock lock(mutex);
            return added.wait_for(lock, limit, [&] {
                for (const std::string& line : all)
                    if (line.find(part) != std::string::npos) return true;
                return false;
            });
        }
    };
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

} // namespace testsupport
