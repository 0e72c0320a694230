#include "rtc/log.h"

#include "rtc/impl/log.h"

#include <exception>
#include <memory>
#include <mutex>

namespace rtc {
namespace {

std::mutex sinkMutex;
std::shared_ptr<const LogSink> currentSink;

} // namespace

void setLogSink(LogSink sink) {
    auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(sinkMutex);
    currentSink.swap(next);
}

namespace impl {

void logError(const std::string& line) noexcept {
    std::shared_ptr<const LogSink> sink;
    {
        std::lock_guard lock(sinkMutex);
        sink = currentSink;
    }
    if (!sink) return;
    try {
        (*sink)(line);
    } catch (...) {
        // The sink itself failed: there is nowhere left to say so.
    }
}

void logException(const char* prefix) noexcept {
    try {
        try {
            throw;
        } catch (const std::exception& e) {
            logError(std::string(prefix) + ": " + e.what());
        } catch (...) {
            logError(std::string(prefix) + ": unknown exception");
        }
    } catch (...) {
        // No memory left for the line.
    }
}

} // namespace impl
} // namespace rtc
