#include "rtc/impl/gst_peer.h"

namespace rtc::impl {
namespace {

// Data-channel signals arrive on webrtcbin's thread; the callbacks run on the peer's dispatcher.
void postToPeer(const std::shared_ptr<ChannelCore>& core, std::function<void(ChannelCore&)> task) {
    auto peer = core->peer.lock();
    if (!peer || peer->closed) return;
    std::weak_ptr<ChannelCore> weak = core;
    peer->post([weak, task = std::move(task)](PeerCore&) {
        if (auto channel = weak.lock()) task(*channel);
    });
}

void onOpen(GstWebRTCDataChannel*, gpointer data) {
    guarded([&] {
        auto core = lockWeak<ChannelCore>(data);
        if (!core || core->open.exchange(true)) return;
        postToPeer(core, [](ChannelCore& c) {
            if (auto cb = c.openCb.get()) (*cb)();
        });
    });
}

void onClose(GstWebRTCDataChannel*, gpointer data) {
    guarded([&] {
        auto core = lockWeak<ChannelCore>(data);
        if (!core) return;
        core->open = false;
        if (core->closedReported.exchange(true)) return;
        postToPeer(core, [](ChannelCore& c) {
            if (auto cb = c.closedCb.get()) (*cb)();
        });
    });
}

void onError(GstWebRTCDataChannel*, GError* error, gpointer data) {
    guarded([&] {
        auto core = lockWeak<ChannelCore>(data);
        if (!core) return;
        std::string text = error && error->message ? error->message : "data channel error";
        postToPeer(core, [text](ChannelCore& c) {
            if (auto cb = c.errorCb.get()) (*cb)(text);
        });
    });
}

void onMessageString(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
    guarded([&] {
        auto core = lockWeak<ChannelCore>(data);
        if (!core) return;
        std::string message = text ? text : "";
        postToPeer(core, [message = std::move(message)](ChannelCore& c) mutable {
            if (auto cb = c.messageCb.get()) (*cb)(Message(std::move(message)));
        });
    });
}

void onMessageData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    guarded([&] {
        auto core = lockWeak<ChannelCore>(data);
        if (!core) return;
        gsize size = 0;
        const auto* p = bytes ? static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
        Binary message(p, p + size);
        postToPeer(core, [message = std::move(message)](ChannelCore& c) mutable {
            if (auto cb = c.messageCb.get()) (*cb)(Message(std::move(message)));
        });
    });
}

class DataChannelImpl final : public DataChannel {
public:
    explicit DataChannelImpl(std::shared_ptr<ChannelCore> core) : core(std::move(core)) {}

    std::string label() const override { return core->label; }
    bool isOpen() const override { return core->open && usable(); }
    bool send(const std::string& text) override {
        if (!isOpen()) return false;
        GError* error = nullptr;
        const bool ok = gst_webrtc_data_channel_send_string_full(core->channel, text.c_str(), &error);
        if (error) g_error_free(error);
        return ok;
    }
    bool send(const Binary& data) override {
        if (!isOpen()) return false;
        GBytes* bytes = g_bytes_new(data.data(), data.size());
        GError* error = nullptr;
        const bool ok = gst_webrtc_data_channel_send_data_full(core->channel, bytes, &error);
        g_bytes_unref(bytes);
        if (error) g_error_free(error);
        return ok;
    }
    std::size_t bufferedAmount() const override {
        guint64 amount = 0;
        g_object_get(core->channel, "buffered-amount", &amount, nullptr);
        return std::size_t(amount);
    }
    void close() override {
        if (!usable()) return;
        GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(core->channel, "ready-state", &s, nullptr);
        if (s == GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING || s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
            gst_webrtc_data_channel_close(core->channel);
    }
    void onOpen(std::function<void()> callback) override { core->openCb.set(std::move(callback)); }
    void onClosed(std::function<void()> callback) override { core->closedCb.set(std::move(callback)); }
    void onError(std::function<void(std::string)> callback) override {
        core->errorCb.set(std::move(callback));
    }
    void onMessage(std::function<void(Message)> callback) override {
        core->messageCb.set(std::move(callback));
    }

private:
    bool usable() const {
        auto peer = core->peer.lock();
        return peer && !peer->closed;
    }
    std::shared_ptr<ChannelCore> core;
};

} // namespace

ChannelCore::~ChannelCore() {
    if (channel) g_object_unref(channel);
}

void ChannelCore::clearCallbacks() {
    openCb.clear();
    closedCb.clear();
    errorCb.clear();
    messageCb.clear();
}

void ChannelCore::connectSignals(const std::shared_ptr<ChannelCore>& self) {
    connectWeak(channel, "on-open", G_CALLBACK(onOpen), self);
    connectWeak(channel, "on-close", G_CALLBACK(onClose), self);
    connectWeak(channel, "on-error", G_CALLBACK(onError), self);
    connectWeak(channel, "on-message-string", G_CALLBACK(onMessageString), self);
    connectWeak(channel, "on-message-data", G_CALLBACK(onMessageData), self);
}

std::shared_ptr<DataChannel> makeDataChannel(std::shared_ptr<ChannelCore> core) {
    return std::make_shared<DataChannelImpl>(std::move(core));
}

} // namespace rtc::impl
