// Collects the lines rtc/ hands to its log sink while it lives.
#pragma once

#include "rtc/log.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class SinkLines {
public:
    SinkLines() {
        rtc::setLogSink([this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
            changed.notify_all();
        });
    }
    ~SinkLines() { rtc::setLogSink(nullptr); }
    SinkLines(const SinkLines&) = delete;
    SinkLines& operator=(const SinkLines&) = delete;

    // Waits until a line contains text; false when none did within 10 s.
    bool waitFor(const std::string& text) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return holds(text); });
    }
    // Whether a line so far contains text.
    bool contains(const std::string& text) {
        std::lock_guard lock(mutex);
        return holds(text);
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return lines;
    }
    // Every line so far, each ended by a line break.
    std::string text() {
        std::string out;
        for (const std::string& line : all())
            out += line + "\n";
        return out;
    }

private:
    bool holds(const std::string& text) const {
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

} // namespace testsupport
