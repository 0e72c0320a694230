#include "rtc/impl/gst_peer.h"
#include "rtc/impl/gst_sdp.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace rtc::impl {
namespace {

using State = PeerConnection::State;
using GatheringState = PeerConnection::GatheringState;

constexpr std::size_t rtpHeaderSize = 12;
constexpr auto statsTimeout = std::chrono::seconds(2);

// Nobody reads the bus; a dropped message is ours to free (it holds its source alive).
GstBusSyncReply dropBusMessage(GstBus*, GstMessage* message, gpointer) {
    gst_message_unref(message);
    return GST_BUS_DROP;
}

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

// ---- signal handlers: run on webrtcbin's thread or a streaming thread; never block.

void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    guarded([&] {
        auto core = lockWeak<PeerCore>(data);
        if (!core) return;
        GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get(webrtc, "connection-state", &s, nullptr);
        core->handleConnectionState(s);
    });
}

void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
    guarded([&] {
        auto core = lockWeak<PeerCore>(data);
        if (!core) return;
        GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
        core->handleGatheringState(s);
    });
}

void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
    guarded([&] {
        auto core = lockWeak<PeerCore>(data);
        if (!core) return;
        GstElementFactory* factory = gst_element_get_factory(element);
        if (!factory) return;
        const char* name = GST_OBJECT_NAME(factory);
        if (std::strcmp(name, "rtprtxsend") == 0) {
            std::lock_guard lock(core->mutex);
            guint history = core->track ? static_cast<guint>(core->track->nackHistory) : 512;
            g_object_set(element, "max-size-packets", history, nullptr);
        }
    });
}

GstPadProbeReturn onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && gst_video_event_is_force_key_unit(event)) {
        guarded([&] {
            if (auto core = lockWeak<PeerCore>(data)) core->handlePictureLoss();
        });
    }
    return GST_PAD_PROBE_OK;
}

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
        if (!failed) {
            const GstStructure* reply = gst_promise_get_reply(promise);
            failed = reply && gst_structure_has_field(reply, "error");
        }
        gst_promise_unref(promise);
        if (failed) {
            if (auto core = lockWeak<PeerCore>(data)) core->handleRemoteDescriptionFailed();
        }
    });
}

struct StatsWait {
    std::mutex mutex;
    std::condition_variable done;
    bool replied = false;
    std::optional<std::pair<std::string, std::string>> pair;
};

const GstStructure* statsEntry(const GstStructure* stats, const char* id) {
    if (!id) return nullptr;
    const GValue* value = gst_structure_get_value(stats, id);
    return value && GST_VALUE_HOLDS_STRUCTURE(value) ? gst_value_get_structure(value) : nullptr;
}

std::string candidateType(const GstStructure* stats, const char* id) {
    const GstStructure* entry = statsEntry(stats, id);
    const char* type = entry ? gst_structure_get_string(entry, "candidate-type") : nullptr;
    return type ? type : "";
}

// Goes through the pair's candidate ids: 1.22 labels the candidate entries the wrong way round.
std::optional<std::pair<std::string, std::string>> selectedPairFromStats(const GstStructure* stats) {
    const int n = gst_structure_n_fields(stats);
    for (int i = 0; i < n; ++i) {
        const GstStructure* entry = statsEntry(stats, gst_structure_nth_field_name(stats, i));
        GstWebRTCStatsType type;
        if (!entry || !gst_structure_get(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr) ||
            type != GST_WEBRTC_STATS_CANDIDATE_PAIR)
            continue;
        auto local = candidateType(stats, gst_structure_get_string(entry, "local-candidate-id"));
        auto remote = candidateType(stats, gst_structure_get_string(entry, "remote-candidate-id"));
        if (!local.empty() && !remote.empty()) return std::make_pair(local, remote);
    }
    return std::nullopt;
}

void onStats(GstPromise* promise, gpointer data) {
    guarded([&] {
        auto wait = *static_cast<std::shared_ptr<StatsWait>*>(data);
        std::optional<std::pair<std::string, std::string>> pair;
        if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
            if (const GstStructure* reply = gst_promise_get_reply(promise))
                pair = selectedPairFromStats(reply);
        }
        gst_promise_unref(promise);
        std::lock_guard lock(wait->mutex);
        wait->pair = pair;
        wait->replied = true;
        wait->done.notify_all();
    });
}

void freeStatsWait(gpointer data) {
    delete static_cast<std::shared_ptr<StatsWait>*>(data);
}

GstElement* makeElement(const char* factory) {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (!element) throw std::runtime_error(std::string("WebRTC engine element missing: ") + factory);
    return element;
}

GstElement* findChild(GstElement* bin, const char* factoryName) {
    GstElement* found = nullptr;
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory && std::strcmp(GST_OBJECT_NAME(factory), factoryName) == 0)
            found = GST_ELEMENT(gst_object_ref(element));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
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

class TrackImpl final : public Track {
public:
    TrackImpl(std::shared_ptr<PeerCore> core, VideoTrackInit init)
        : core(std::move(core)), init(std::move(init)), config(std::make_shared<RtpPacketizationConfig>()) {
        config->ssrc = this->init.ssrc;
        config->cname = this->init.cname;
        config->payloadType = this->init.payloadType;
    }
    bool sendFrame(const uint8_t* data, std::size_t size, double seconds) override {
        return core->sendFrame(data, size, seconds);
    }
    bool isOpen() const override { return core->trackOpen && !core->closed; }
    std::string mid() const override { return init.mid; }
    std::shared_ptr<RtpPacketizationConfig> rtpConfig() const override { return config; }
    void onOpen(std::function<void()> callback) override { core->trackOpenCb.set(std::move(callback)); }
    void onClosed(std::function<void()> callback) override { core->trackClosedCb.set(std::move(callback)); }
    void onPictureLoss(std::function<void()> callback) override {
        core->pictureLossCb.set(std::move(callback));
    }

private:
    std::shared_ptr<PeerCore> core;
    VideoTrackInit init;
    std::shared_ptr<RtpPacketizationConfig> config;
};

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
    std::optional<std::pair<std::string, std::string>> selectedCandidateTypes() override {
        return core->selectedCandidateTypes();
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

void PeerCore::build() {
    pipeline = gst_pipeline_new(nullptr);
    webrtc = GST_ELEMENT(gst_object_ref_sink(makeElement("webrtcbin")));
    gst_bin_add(GST_BIN(pipeline), webrtc);

    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, dropBusMessage, nullptr, nullptr);
    gst_object_unref(bus);

    gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
    if (config.iceTransportPolicy == TransportPolicy::Relay)
        gst_util_set_object_arg(G_OBJECT(webrtc), "ice-transport-policy", "relay");

    bool haveStun = false;
    for (const auto& server : config.iceServers) {
        if (server.hostname.empty()) continue;
        if (server.type == IceServer::Type::Stun) {
            if (haveStun) continue; // the engine takes one STUN server
            haveStun = true;
            g_object_set(webrtc, "stun-server", stunUri(server).c_str(), nullptr);
        } else {
            gboolean ok = FALSE;
            g_signal_emit_by_name(webrtc, "add-turn-server", turnUri(server).c_str(), &ok);
        }
    }

    // Tests pin loopback so the host side needs no other interface; production gathers everything.
    const char* loopback = std::getenv("TOVREX_ICE_LOOPBACK");
    if (loopback && std::strcmp(loopback, "1") == 0) {
        GObject* agent = nullptr;
        g_object_get(webrtc, "ice-agent", &agent, nullptr);
        if (agent) {
            gboolean ok = FALSE;
            g_signal_emit_by_name(agent, "add-local-ip-address", "127.0.0.1", &ok);
            g_object_unref(agent);
        }
    }

    auto self = shared_from_this();
    connectWeak(webrtc, "notify::connection-state", G_CALLBACK(onConnectionState), self);
    connectWeak(webrtc, "notify::ice-gathering-state", G_CALLBACK(onGatheringState), self);
    connectWeak(pipeline, "deep-element-added", G_CALLBACK(onDeepElementAdded), self);
    // webrtcbin takes data channels only once its thread runs (READY); PLAYING waits for the offer.
    if (gst_element_set_state(pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
        throw std::runtime_error("WebRTC engine: the pipeline does not start");
}

std::shared_ptr<Track> PeerCore::addTrack(const VideoTrackInit& init) {
    std::lock_guard lock(mutex);
    if (closed || !webrtc) throw std::logic_error("peer connection is closed");
    if (track) throw std::logic_error("the peer connection already has its video track");
    if (offerRequested) throw std::logic_error("addTrack after the offer");

    GstElement* src = makeElement("appsrc");
    GstElement* parse = makeElement("h264parse");
    GstElement* pay = makeElement("rtph264pay");

    GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    g_object_set(src, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE,
                 "max-bytes", guint64(16 * 1024 * 1024), nullptr);
    gst_caps_unref(caps);
    g_object_set(pay, "mtu", guint(init.maxFragmentSize + rtpHeaderSize), "config-interval", -1, "pt",
                 guint(init.payloadType), "ssrc", guint(init.ssrc), nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");

    // The payloader states the stream's own level (OpenH264 picks it by picture size: 42c01e at
    // 640x360, 42c028 at 1080p); the offer promises one profile-level-id, so the RTP caps carry that.
    GstElement* setter = makeElement("capssetter");
    GstCaps* levelCaps =
        gst_caps_from_string(("application/x-rtp,profile-level-id=(string)" + init.profileLevelId).c_str());
    g_object_set(setter, "caps", levelCaps, "join", TRUE, "replace", FALSE, nullptr);
    gst_caps_unref(levelCaps);

    gst_bin_add_many(GST_BIN(pipeline), src, parse, pay, setter, nullptr);
    if (!gst_element_link_many(src, parse, pay, setter, nullptr))
        throw std::runtime_error("WebRTC engine: cannot link the video chain");
    GstPad* sink = gst_element_request_pad_simple(webrtc, "sink_%u");
    GstPad* paySrc = gst_element_get_static_pad(setter, "src");
    const bool linked = sink && gst_pad_link(paySrc, sink) == GST_PAD_LINK_OK;
    gst_object_unref(paySrc);
    if (!linked) {
        if (sink) gst_object_unref(sink);
        throw std::runtime_error("WebRTC engine: cannot link the video track");
    }

    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    gst_object_unref(sink);
    if (transceiver) {
        std::string prefs =
            "application/x-rtp,media=video,encoding-name=H264,payload=" + std::to_string(init.payloadType) +
            ",clock-rate=90000,packetization-mode=(string)1,profile-level-id=(string)" + init.profileLevelId +
            ",level-asymmetry-allowed=(string)1,ssrc=(uint)" + std::to_string(init.ssrc) +
            ",rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)"
            "true,a-mid=(string)" +
            init.mid;
        GstCaps* codec = gst_caps_from_string(prefs.c_str());
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
                     "codec-preferences", codec, nullptr);
        gst_caps_unref(codec);
        gst_object_unref(transceiver);
    }

    if (GstElement* rtpbin = findChild(webrtc, "rtpbin")) {
        GstStructure* sdes = gst_structure_new("application/x-rtp-source-sdes", "cname", G_TYPE_STRING,
                                               init.cname.c_str(), nullptr);
        g_object_set(rtpbin, "sdes", sdes, nullptr);
        gst_structure_free(sdes);
        gst_object_unref(rtpbin);
    }

    GstPad* srcPad = gst_element_get_static_pad(src, "src");
    gst_pad_add_probe(srcPad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstreamEvent,
                      weakData(shared_from_this()), freeWeak<PeerCore>);
    gst_object_unref(srcPad);

    {
        std::lock_guard srcLock(srcMutex);
        appsrc = GST_ELEMENT(gst_object_ref(src));
    }
    track = init;
    return std::make_shared<TrackImpl>(shared_from_this(), init);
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
    return track ? rewriteOfferMsid(sdp, *track) : sdp;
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

    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    const bool parsed =
        !sdp.empty() && gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                                     guint(sdp.size()), message) == GST_SDP_OK;
    const char* version = gst_sdp_message_get_version(message);
    if (!parsed || !version || std::strcmp(version, "0") != 0 || gst_sdp_message_medias_len(message) == 0) {
        gst_sdp_message_free(message);
        throw std::invalid_argument("remote description: not a valid SDP");
    }
    for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(message, i);
        const bool ice = (gst_sdp_media_get_attribute_val(media, "ice-ufrag") ||
                          gst_sdp_message_get_attribute_val(message, "ice-ufrag")) &&
                         (gst_sdp_media_get_attribute_val(media, "ice-pwd") ||
                          gst_sdp_message_get_attribute_val(message, "ice-pwd"));
        const bool fingerprint = gst_sdp_media_get_attribute_val(media, "fingerprint") ||
                                 gst_sdp_message_get_attribute_val(message, "fingerprint");
        if (!gst_sdp_media_get_media(media) || !ice || !fingerprint) {
            gst_sdp_message_free(message);
            throw std::invalid_argument("remote description: a media section lacks ICE or DTLS attributes");
        }
    }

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

std::optional<std::pair<std::string, std::string>> PeerCore::selectedCandidateTypes() {
    GstElement* element = closed ? nullptr : webrtcRef();
    if (!element) {
        std::lock_guard lock(mutex);
        return selectedPair;
    }
    auto wait = std::make_shared<StatsWait>();
    GstPromise* promise =
        gst_promise_new_with_change_func(onStats, new std::shared_ptr<StatsWait>(wait), freeStatsWait);
    g_signal_emit_by_name(element, "get-stats", nullptr, promise);
    gst_object_unref(element);
    std::unique_lock lock(wait->mutex);
    wait->done.wait_for(lock, statsTimeout, [&] { return wait->replied; });
    auto pair = wait->pair;
    lock.unlock();
    std::lock_guard coreLock(mutex);
    if (pair) selectedPair = pair;
    return selectedPair;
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

bool PeerCore::sendFrame(const uint8_t* data, std::size_t size, double seconds) {
    if (!trackOpen || closed || !data || size == 0) return false;
    std::lock_guard lock(srcMutex);
    if (!appsrc) return false;
    GstClockTime now = 0;
    if (GstClock* clock = gst_element_get_clock(appsrc)) {
        now = gst_clock_get_time(clock) - gst_element_get_base_time(appsrc);
        gst_object_unref(clock);
    }
    // A time that is not a number or out of any sane range would overflow the conversion.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e8) seconds = 0;
    const auto at = GstClockTimeDiff(seconds * double(GST_SECOND));
    if (!haveTimeBase) {
        // The caller's clock keeps its spacing; the pipeline's running time gives the origin.
        timeOffset = GstClockTimeDiff(now) - at;
        haveTimeBase = true;
    }
    GstClockTimeDiff pts = timeOffset + at;
    if (pts < 0) pts = 0;
    if (GST_CLOCK_TIME_IS_VALID(lastPts) && GstClockTime(pts) <= lastPts) pts = GstClockTimeDiff(lastPts + 1);
    lastPts = GstClockTime(pts);

    GstBuffer* buffer = gst_buffer_new_memdup(data, size);
    GST_BUFFER_PTS(buffer) = GstClockTime(pts);
    GST_BUFFER_DTS(buffer) = GstClockTime(pts);
    const GstFlowReturn result = gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
    if (result == GST_FLOW_OK) return true;
    if (result == GST_FLOW_FLUSHING || result == GST_FLOW_EOS) return false;
    throw std::runtime_error(std::string("WebRTC engine refused a frame: ") + gst_flow_get_name(result));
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
