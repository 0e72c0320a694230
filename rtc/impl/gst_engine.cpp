#include "rtc/impl/gst_common.h"
#include "rtc/rtc.h"

#include <cstdlib>
#include <dlfcn.h>
#include <exception>
#include <stdexcept>
#include <string>

namespace rtc {

void initEngine() {
    impl::ensureGstInit();
}

namespace impl {
namespace {

// Debian's libsrtp (behind DTLS-SRTP) is built on NSS and opens and closes an NSS context for every
// cipher it makes; with no other context open, each of those calls initialises or shuts down NSS
// whole. The sending and receiving keys arrive on two engine threads at once, and NSS's set-up and
// tear-down running side by side corrupt the heap or crash. Initialised once here, before any engine
// thread exists, NSS stays up for the life of the process and those contexts merely come and go.
// No NSS on the machine means libsrtp uses another library, and there is nothing to keep.
void keepNssInitialised() {
    void* nss = dlopen("libnss3.so", RTLD_NOW | RTLD_GLOBAL);
    if (!nss) return;
    using NoDbInit = int (*)(const char*);
    if (auto init = reinterpret_cast<NoDbInit>(dlsym(nss, "NSS_NoDB_Init"))) init(nullptr);
    // The handle stays open: NSS is never unloaded.
}

// Runs on whichever engine thread reports; the threshold lets through errors only.
void forwardEngineMessage(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint,
                          GObject*, GstDebugMessage* message, gpointer) {
    if (level > GST_LEVEL_ERROR) return;
    const gchar* text = gst_debug_message_get(message);
    guarded([&] {
        logError(std::string("[webrtc] engine error (") + gst_debug_category_get_name(category) +
                 "): " + (text ? text : ""));
    });
}

// GLib's own default prints warnings and criticals to stderr; debug and info stay silent as there.
void forwardGLibMessage(const gchar* domain, GLogLevelFlags level, const gchar* text, gpointer) {
    if (!(level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))) return;
    const char* kind = level & G_LOG_LEVEL_WARNING ? "warning" : "critical";
    guarded([&] {
        logError(std::string("[webrtc] ") + (domain ? domain : "GLib") + " " + kind + ": " +
                 (text ? text : ""));
    });
}

} // namespace

void ensureGstInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        keepNssInitialised();
        GError* error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            std::string text = error && error->message ? error->message : "unknown reason";
            g_clear_error(&error);
            throw std::runtime_error("WebRTC engine does not start: " + text);
        }
        if (!std::getenv("GST_DEBUG")) {
            gst_debug_set_default_threshold(GST_LEVEL_ERROR);
            gst_debug_remove_log_function(gst_debug_log_default);
            gst_debug_add_log_function(forwardEngineMessage, nullptr, nullptr);
            g_log_set_default_handler(forwardGLibMessage, nullptr);
            // libnice warns on its own at every teardown with TURN (allocations are left to expire).
            g_log_set_handler(
                "libnice", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
        }
    });
}

Dispatcher::Dispatcher() : state(std::make_shared<State>()) {
    auto s = state;
    std::thread worker([s] {
        std::unique_lock lock(s->mutex);
        for (;;) {
            s->wake.wait(lock, [&] { return s->stopping || !s->tasks.empty(); });
            if (s->stopping) break;
            auto task = std::move(s->tasks.front());
            s->tasks.pop_front();
            lock.unlock();
            try {
                task();
            } catch (...) {
                // A caller's callback threw: it must not end this thread.
                logException("[webrtc] exception in a peer-connection callback");
            }
            task = nullptr;
            lock.lock();
        }
        s->tasks.clear();
    });
    {
        std::lock_guard lock(state->mutex);
        state->id = worker.get_id();
    }
    worker.detach();
}

Dispatcher::~Dispatcher() {
    stop();
}

void Dispatcher::post(std::function<void()> task) {
    std::lock_guard lock(state->mutex);
    if (state->stopping) return;
    state->tasks.push_back(std::move(task));
    state->wake.notify_one();
}

void Dispatcher::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(state->mutex);
        state->stopping = true;
        dropped.swap(state->tasks);
        state->wake.notify_one();
    }
    // Queued tasks hold captures; release them outside the lock.
}

bool Dispatcher::onThread() const {
    std::lock_guard lock(state->mutex);
    return std::this_thread::get_id() == state->id;
}

} // namespace impl
} // namespace rtc
