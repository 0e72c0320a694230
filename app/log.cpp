#include "app/log.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace {

struct Sink {
    LogSink write;
    int calls = 0; // lines being written into it now
};

std::mutex sinkMutex;
std::condition_variable sinkIdle;
std::shared_ptr<Sink> installedSink;
thread_local bool insideSink = false;

void writeToStdout(const std::string& text) {
    // One write per line, so lines from several threads do not interleave in an unbuffered log.
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace

void logLine(const std::string& text) {
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(sinkMutex);
        sink = installedSink;
        if (sink) ++sink->calls;
    }
    if (!sink) return writeToStdout(text);
    // Outside the lock, so a sink may log or change the sink itself.
    const bool outer = !std::exchange(insideSink, true);
    try {
        sink->write(text);
    } catch (...) {
    }
    if (outer) insideSink = false;
    std::lock_guard lock(sinkMutex);
    if (--sink->calls == 0) sinkIdle.notify_all();
}

void setLogSink(LogSink sink) {
    auto next = sink ? std::make_shared<Sink>(Sink{std::move(sink)}) : nullptr;
    std::unique_lock lock(sinkMutex);
    auto old = std::exchange(installedSink, std::move(next));
    // A sink that replaces itself cannot wait for its own line.
    if (old && !insideSink) sinkIdle.wait(lock, [&] { return old->calls == 0; });
}

void resetLogSink() {
    setLogSink(nullptr);
}
