// Records what an rtc::WebSocket reports, for the WebSocket tests.
#pragma once

#include "rtc/websocket.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

struct WsEvents {
    std::mutex mutex;
    std::condition_variable changed;
    int opened = 0;
    int closed = 0;
    std::vector<std::string> errors;
    std::vector<rtc::Message> messages;
    std::vector<std::thread::id> threads; // where each callback ran

    template <class F> bool waitUntil(F pred, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, pred);
    }
    bool waitOpen(std::chrono::milliseconds timeout = 5s) {
        return waitUntil([&] { return opened > 0 || closed > 0; }, timeout) && opened > 0;
    }
    bool waitClosed(std::chrono::milliseconds timeout = 5s) {
        return waitUntil([&] { return closed > 0; }, timeout);
    }
    bool waitMessages(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        return waitUntil([&] { return messages.size() >= n; }, timeout);
    }
    int closedCount() {
        std::lock_guard lock(mutex);
        return closed;
    }
    int errorCount() {
        std::lock_guard lock(mutex);
        return static_cast<int>(errors.size());
    }
    std::string firstError() {
        std::lock_guard lock(mutex);
        return errors.empty() ? "" : errors.front();
    }

    void note(const std::function<void()>& change) {
        {
            std::lock_guard lock(mutex);
            change();
            threads.push_back(std::this_thread::get_id());
        }
        changed.notify_all();
    }
};

// Callbacks hold the events by shared pointer and never the socket.
inline std::shared_ptr<WsEvents> attach(rtc::WebSocket& ws) {
    auto ev = std::make_shared<WsEvents>();
    ws.onOpen([ev] { ev->note([&] { ++ev->opened; }); });
    ws.onClosed([ev] { ev->note([&] { ++ev->closed; }); });
    ws.onError([ev](std::string e) { ev->note([&] { ev->errors.push_back(std::move(e)); }); });
    ws.onMessage([ev](rtc::Message m) { ev->note([&] { ev->messages.push_back(std::move(m)); }); });
    return ev;
}

inline rtc::WebSocketConfiguration testConfig() {
    rtc::WebSocketConfiguration c;
    c.pingInterval = 0ms;
    c.connectionTimeout = 3000ms;
    return c;
}

template <class F> bool pollUntil(F pred, std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Gives a late duplicate callback time to show up before counting.
inline void settle() {
    std::this_thread::sleep_for(100ms);
}
