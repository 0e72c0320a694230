// The peer connection's negotiation, state and teardown over webrtcbin.
#include "rtc/impl/gst_peer.h"
#include "rtc/impl/gst_sdp.h"

#include <cstring>
#include <stdexcept>

namespace rtc::impl {
namespace {

using State = PeerConnection::State;
using GatheringState = PeerConnection::GatheringState;

State mapState(GstWebRTCPeerConnectionState s) {
    switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
        return State::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
        return State::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
        return State::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
        return State::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
        return State::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
        return State::Closed;
    }
    return State::Failed;
}

GatheringState mapGathering(GstWebRTCICEGatheringState s) {
    switch (s) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW:
        return GatheringState::New;
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING:
        return GatheringState::InProgress;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE:
        return GatheringState::Complete;
    }
    return GatheringState::New;
}

// Promise replies run on webrtcbin's thread and never block.

void onOfferCreated(GstPromise* promise, gpointer data) {
    guarded([&] {
        GstWebRTCSessionDescription* offer = nullptr;
        if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
            if (const GstStructure* reply = gst_promise_get_reply(promise))
                gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        }
        gst_promise_unref(promise);
        auto core = lockWeak<PeerCore>(data);
        if (core && offer && !core->closed) {
            if (GstElement* webrtc = core->webrtcRef()) {
                // No promise: waiting for it here would stall webrtcbin's own thread.
                g_signal_emit_by_name(webrtc, "set-local-description", offer, nullptr);
                gst_object_unref(webrtc);
            }
        }
        if (offer) gst_webrtc_session_description_free(offer);
    });
}

void onRemoteDescriptionSet(GstPromise* promise, gpointer data) {
    guarded([&] {
        bool failed = gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED;
        std::string why = failed ? "no reply" : "";
        if (!failed) {
            const GstStructure* reply = gst_promise_get_reply(promise);
            GError* error = nullptr;
            failed = reply && gst_structure_has_field(reply, "error");
            if (failed && gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr) && error) {
                why = error->message ? error->message : "";
                g_clear_error(&error);
            }
        }
        gst_promise_unref(promise);
        if (!failed) return;
        auto core = lockWeak<PeerCore>(data);
        if (!core || core->closed) return; // torn down while the answer was pending
        logError("[webrtc] the engine refused the answer: " + why);
        core->handleRemoteDescriptionFailed();
    });
}

// Everything the pipeline holds, taken out of the core so teardown can run on any thread of ours.
struct Parts {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    GstElement* appsrc = nullptr;
    std::vector<GstWebRTCDataChannel*> channels;
};

void teardown(Parts parts) {
    for (auto* channel : parts.channels) {
        GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(channel, "ready-state", &s, nullptr);
        if (s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) gst_webrtc_data_channel_close(channel);
    }
    if (parts.pipeline) gst_element_set_state(parts.pipeline, GST_STATE_NULL);
    for (auto* channel : parts.channels)
        g_object_unref(channel);
    if (parts.appsrc) gst_object_unref(parts.appsrc);
    if (parts.webrtc) gst_object_unref(parts.webrtc);
    if (parts.pipeline) gst_object_unref(parts.pipeline);
}

class PeerConnectionImpl final : public PeerConnection {
public:
    explicit PeerConnectionImpl(std::shared_ptr<PeerCore> core) : core(std::move(core)) {}
    ~PeerConnectionImpl() override { core->close(); }

    std::shared_ptr<Track> addTrack(const VideoTrackInit& init) override { return core->addTrack(init); }
    std::shared_ptr<DataChannel> createDataChannel(const std::string& label) override {
        return core->createDataChannel(label);
    }
    void setLocalDescription() override { core->setLocalDescription(); }
    std::optional<std::string> localDescription() const override { return core->localDescription(); }
    void setRemoteDescription(const std::string& sdp, const std::string& type) override {
        core->setRemoteDescription(sdp, type);
    }
    void selectedCandidateTypes(std::function<void(std::optional<CandidateTypes>)> callback) override {
        core->selectedCandidateTypes(std::move(callback));
    }
    State state() const override { return core->state; }
    GatheringState gatheringState() const override { return core->gathering; }
    void close() override { core->close(); }
    void onStateChange(std::function<void(State)> callback) override {
        core->stateCb.set(std::move(callback));
    }
    void onGatheringStateChange(std::function<void(GatheringState)> callback) override {
        core->gatheringCb.set(std::move(callback));
    }

private:
    std::shared_ptr<PeerCore> core;
};

} // namespace

PeerCore::~PeerCore() {
    // Normally close() has run; this only guards a core dropped without it.
    Parts parts;
    parts.pipeline = pipeline;
    parts.webrtc = webrtc;
    parts.appsrc = appsrc;
    if (parts.pipeline || parts.webrtc || parts.appsrc) std::thread(teardown, parts).detach();
}

std::shared_ptr<DataChannel> PeerCore::createDataChannel(const std::string& label) {
    GstWebRTCDataChannel* channel = nullptr;
    {
        std::lock_guard lock(mutex);
        if (closed || !webrtc) throw std::logic_error("peer connection is closed");
        g_signal_emit_by_name(webrtc, "create-data-channel", label.c_str(), nullptr, &channel);
    }
    if (!channel) throw std::runtime_error("WebRTC engine: cannot create the data channel");
    auto core = std::make_shared<ChannelCore>();
    core->peer = weak_from_this();
    core->channel = channel;
    core->label = label;
    core->connectSignals(core);
    {
        std::lock_guard lock(mutex);
        channels.push_back(core);
    }
    return makeDataChannel(core);
}

void PeerCore::setLocalDescription() {
    GstElement* pipe = nullptr;
    GstElement* element = nullptr;
    {
        std::lock_guard lock(mutex);
        if (closed || offerRequested || !webrtc) return;
        offerRequested = true;
        pipe = GST_ELEMENT(gst_object_ref(pipeline));
        element = GST_ELEMENT(gst_object_ref(webrtc));
    }
    // Our own create-offer once PLAYING; on-negotiation-needed fires too early to be of use.
    if (gst_element_set_state(pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_object_unref(element);
        gst_object_unref(pipe);
        throw std::runtime_error("WebRTC engine: the pipeline does not start");
    }
    GstPromise* promise =
        gst_promise_new_with_change_func(onOfferCreated, weakData(shared_from_this()), freeWeak<PeerCore>);
    g_signal_emit_by_name(element, "create-offer", nullptr, promise);
    gst_object_unref(element);
    gst_object_unref(pipe);
}

std::optional<std::string> PeerCore::readLocalDescription() const {
    GstElement* element = webrtcRef();
    if (!element) return std::nullopt;
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(element, "local-description", &desc, nullptr);
    gst_object_unref(element);
    if (!desc) return std::nullopt;
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string sdp = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(desc);
    if (sdp.empty()) return std::nullopt;
    std::lock_guard lock(mutex);
    return withoutTrickle(track ? rewriteOfferMsid(sdp, *track) : sdp);
}

std::optional<std::string> PeerCore::localDescription() const {
    {
        std::lock_guard lock(mutex);
        if (completeSdp) return completeSdp;
        if (!offerRequested) return std::nullopt;
    }
    return readLocalDescription();
}

void PeerCore::setRemoteDescription(const std::string& sdp, const std::string& type) {
    GstWebRTCSDPType sdpType;
    if (type == "answer")
        sdpType = GST_WEBRTC_SDP_TYPE_ANSWER;
    else if (type == "pranswer")
        sdpType = GST_WEBRTC_SDP_TYPE_PRANSWER;
    else
        throw std::invalid_argument("remote description: unsupported type \"" + type + "\"");

    GstSDPMessage* message = parseRemoteSdp(sdp);

    GstElement* element = nullptr;
    bool unexpected = false;
    {
        std::lock_guard lock(mutex);
        // One answer per offer: a second one would make the engine fail a working connection.
        unexpected = !offerRequested || remoteDescriptionSet;
        if (!closed && webrtc && !unexpected) {
            element = GST_ELEMENT(gst_object_ref(webrtc));
            remoteDescriptionSet = true;
        }
    }
    if (!element) {
        gst_sdp_message_free(message);
        if (unexpected && !closed) throw std::logic_error("remote description: no answer expected now");
        return;
    }
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(sdpType, message);
    GstPromise* promise = gst_promise_new_with_change_func(onRemoteDescriptionSet,
                                                           weakData(shared_from_this()), freeWeak<PeerCore>);
    g_signal_emit_by_name(element, "set-remote-description", desc, promise);
    gst_webrtc_session_description_free(desc);
    gst_object_unref(element);
}

void PeerCore::close() {
    if (closed.exchange(true)) return;
    stateCb.clear();
    gatheringCb.clear();
    trackOpenCb.clear();
    trackClosedCb.clear();
    pictureLossCb.clear();
    trackOpen = false;
    state = State::Closed;

    Parts parts;
    {
        std::lock_guard srcLock(srcMutex);
        parts.appsrc = appsrc;
        appsrc = nullptr;
    }
    {
        std::lock_guard lock(mutex);
        parts.pipeline = pipeline;
        parts.webrtc = webrtc;
        pipeline = nullptr;
        webrtc = nullptr;
        for (auto& channel : channels) {
            channel->clearCallbacks();
            channel->open = false;
            parts.channels.push_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel->channel)));
        }
    }
    const bool ownThread = dispatcher.onThread();
    dispatcher.stop();
    // Setting the pipeline to NULL joins the engine's threads: never from one of ours that they
    // might be waiting for.
    if (ownThread)
        std::thread(teardown, parts).detach();
    else
        teardown(parts);
}

void PeerCore::post(std::function<void(PeerCore&)> task) {
    if (closed) return;
    std::weak_ptr<PeerCore> weak = weak_from_this();
    dispatcher.post([weak, task = std::move(task)] {
        auto core = weak.lock();
        if (core && !core->closed) task(*core);
    });
}

void PeerCore::handleConnectionState(GstWebRTCPeerConnectionState raw) {
    const State next = mapState(raw);
    const State previous = state.exchange(next);
    if (closed || previous == next) return;
    bool hasTrack;
    {
        std::lock_guard lock(mutex);
        hasTrack = track.has_value();
    }
    post([next](PeerCore& core) {
        if (auto cb = core.stateCb.get()) (*cb)(next);
    });
    if (next == State::Connected && hasTrack && !trackOpen.exchange(true)) {
        // Frames sent before DTLS was up are gone: the viewer needs a key frame now.
        post([](PeerCore& core) {
            if (auto cb = core.trackOpenCb.get()) (*cb)();
            if (auto cb = core.pictureLossCb.get()) (*cb)();
        });
    } else if (next != State::Connected && next != State::Connecting && trackOpen.exchange(false)) {
        post([](PeerCore& core) {
            if (auto cb = core.trackClosedCb.get()) (*cb)();
        });
    }
}

void PeerCore::handleGatheringState(GstWebRTCICEGatheringState raw) {
    const GatheringState next = mapGathering(raw);
    if (closed || gathering.exchange(next) == next) return;
    if (next == GatheringState::Complete) {
        if (auto sdp = readLocalDescription()) {
            std::lock_guard lock(mutex);
            completeSdp = sdp;
        }
    }
    post([next](PeerCore& core) {
        if (auto cb = core.gatheringCb.get()) (*cb)(next);
    });
}

void PeerCore::handlePictureLoss() {
    post([](PeerCore& core) {
        if (auto cb = core.pictureLossCb.get()) (*cb)();
    });
}

void PeerCore::handleRemoteDescriptionFailed() {
    if (closed || state.exchange(State::Failed) == State::Failed) return;
    post([](PeerCore& core) {
        if (auto cb = core.stateCb.get()) (*cb)(State::Failed);
    });
}

GstElement* PeerCore::webrtcRef() const {
    std::lock_guard lock(mutex);
    return webrtc ? GST_ELEMENT(gst_object_ref(webrtc)) : nullptr;
}

} // namespace rtc::impl

namespace rtc {

std::shared_ptr<PeerConnection> createGstPeerConnection(const Configuration& config) {
    impl::ensureGstInit();
    auto core = std::make_shared<impl::PeerCore>(config);
    core->build();
    return std::make_shared<impl::PeerConnectionImpl>(std::move(core));
}

} // namespace rtc
