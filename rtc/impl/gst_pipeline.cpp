// The pipeline of one peer connection, appsrc ! h264parse ! rtph264pay ! capssetter ! webrtcbin, its
// signal wiring, and the frames pushed into it.
#include "rtc/impl/gst_peer.h"
#include "rtc/impl/gst_sdp.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace rtc::impl {
namespace {

constexpr std::size_t rtpHeaderSize = 12;

// Nobody reads the bus; a dropped message is ours to free (it holds its source alive).
GstBusSyncReply dropBusMessage(GstBus*, GstMessage* message, gpointer) {
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// Signal handlers: they run on webrtcbin's thread or a streaming thread and never block.

// notify::<property> of one of webrtcbin's state enums: the new value goes to the core.
template <class Raw, void (PeerCore::*handle)(Raw)>
void onStateNotify(GstElement* webrtc, GParamSpec* property, gpointer data) {
    guarded([&] {
        auto core = lockWeak<PeerCore>(data);
        if (!core) return;
        Raw value{};
        g_object_get(webrtc, g_param_spec_get_name(property), &value, nullptr);
        ((*core).*handle)(value);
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

} // namespace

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
            // The URI holds the credentials: the host and port say which server it was.
            if (!ok)
                logError("[webrtc] the engine refused the TURN server " + server.hostname + ":" +
                         std::to_string(server.port));
        }
    }

    if (config.loopbackCandidates) {
        GObject* agent = nullptr;
        g_object_get(webrtc, "ice-agent", &agent, nullptr);
        if (agent) {
            gboolean ok = FALSE;
            g_signal_emit_by_name(agent, "add-local-ip-address", "127.0.0.1", &ok);
            g_object_unref(agent);
            if (!ok) logError("[webrtc] the engine refused the loopback address for ICE");
        }
    }

    auto self = shared_from_this();
    connectWeak(webrtc, "notify::connection-state",
                G_CALLBACK((onStateNotify<GstWebRTCPeerConnectionState, &PeerCore::handleConnectionState>)),
                self);
    connectWeak(webrtc, "notify::ice-gathering-state",
                G_CALLBACK((onStateNotify<GstWebRTCICEGatheringState, &PeerCore::handleGatheringState>)),
                self);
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

} // namespace rtc::impl
