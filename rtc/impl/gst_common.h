// Shared plumbing of the GStreamer engine: initialisation, GLib signal glue that never outlives its
// owner, and the serial thread on which every user callback runs.
#pragma once

#include "rtc/impl/log.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace rtc::impl {

// gst_init once per process. Unless GST_DEBUG asks for the engine's own output on stderr, its
// errors and GLib's warnings go to the log sink as "[webrtc]" lines.
void ensureGstInit();

// Signal data that holds only a weak reference: a handler that fires during or after teardown
// finds nothing. GLib frees it when the handler goes, after any emission in progress.
template <class T> gpointer weakData(const std::shared_ptr<T>& target) {
    return new std::weak_ptr<T>(target);
}
template <class T> void freeWeakClosure(gpointer data, GClosure*) {
    delete static_cast<std::weak_ptr<T>*>(data);
}
template <class T> void freeWeak(gpointer data) {
    delete static_cast<std::weak_ptr<T>*>(data);
}
template <class T> std::shared_ptr<T> lockWeak(gpointer data) {
    return data ? static_cast<std::weak_ptr<T>*>(data)->lock() : nullptr;
}
template <class T>
gulong connectWeak(gpointer instance, const char* signal, GCallback handler,
                   const std::shared_ptr<T>& target) {
    return g_signal_connect_data(instance, signal, handler, weakData(target), freeWeakClosure<T>,
                                 GConnectFlags(0));
}

// Runs an engine-thread handler body: nothing it throws (allocation failure) may reach GLib.
template <class F> void guarded(F&& body) noexcept {
    try {
        body();
    } catch (...) {
        logException("[webrtc] engine callback failed");
    }
}

// One worker thread that runs posted tasks in order. stop() drops what is queued and lets the
// thread finish on its own, so it may be called from anywhere, that thread included, and never
// waits on a callback that might be waiting on the caller.
class Dispatcher {
public:
    Dispatcher();
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    void post(std::function<void()> task);
    void stop();
    bool onThread() const;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        bool stopping = false;
        std::thread::id id;
    };
    std::shared_ptr<State> state;
};

} // namespace rtc::impl
