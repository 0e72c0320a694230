// The engine behind PeerConnection, Track and DataChannel: one pipeline
// appsrc ! h264parse ! rtph264pay ! webrtcbin per peer connection.
#pragma once

#include "rtc/impl/gst_common.h"
#include "rtc/peerconnection.h"

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rtc::impl {

using CandidateTypes = PeerConnection::CandidateTypes;

// A callback slot that may be replaced or cleared while another thread runs the old one.
template <class... Args> class Slot {
public:
    using Fn = std::function<void(Args...)>;
    void set(Fn fn) {
        auto next = fn ? std::make_shared<Fn>(std::move(fn)) : nullptr;
        std::lock_guard lock(mutex);
        current.swap(next);
    }
    void clear() { set(nullptr); }
    std::shared_ptr<Fn> get() const {
        std::lock_guard lock(mutex);
        return current;
    }

private:
    mutable std::mutex mutex;
    std::shared_ptr<Fn> current;
};

struct PeerCore;

struct ChannelCore {
    std::weak_ptr<PeerCore> peer;
    GstWebRTCDataChannel* channel = nullptr; // owned reference
    std::string label;
    std::atomic<bool> open{false};
    std::atomic<bool> closedReported{false};
    Slot<> openCb, closedCb;
    Slot<std::string> errorCb;
    Slot<Message> messageCb;

    ~ChannelCore();
    void clearCallbacks();
    void connectSignals(const std::shared_ptr<ChannelCore>& self);
};

std::shared_ptr<DataChannel> makeDataChannel(std::shared_ptr<ChannelCore> core);

struct PeerCore : std::enable_shared_from_this<PeerCore> {
    explicit PeerCore(Configuration config) : config(std::move(config)) {}
    ~PeerCore();

    void build();
    std::shared_ptr<Track> addTrack(const VideoTrackInit& init);
    std::shared_ptr<DataChannel> createDataChannel(const std::string& label);
    void setLocalDescription();
    std::optional<std::string> localDescription() const;
    void setRemoteDescription(const std::string& sdp, const std::string& type);
    void selectedCandidateTypes(std::function<void(std::optional<CandidateTypes>)> callback);
    void close();

    bool sendFrame(const uint8_t* data, std::size_t size, double seconds);

    // Engine-thread entry points.
    void handleConnectionState(GstWebRTCPeerConnectionState raw);
    void handleGatheringState(GstWebRTCICEGatheringState raw);
    void handlePictureLoss();
    void handleRemoteDescriptionFailed();
    void post(std::function<void(PeerCore&)> task);

    GstElement* webrtcRef() const; // a new reference, or null once torn down
    std::optional<std::string> readLocalDescription() const;

    const Configuration config;
    Dispatcher dispatcher;

    mutable std::mutex mutex; // guards the element pointers and the fields below
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::vector<std::shared_ptr<ChannelCore>> channels;
    std::optional<VideoTrackInit> track;
    bool offerRequested = false;
    bool remoteDescriptionSet = false;
    std::optional<std::string> completeSdp;

    std::mutex srcMutex; // serialises pushes with the detach at teardown
    GstElement* appsrc = nullptr;
    bool haveTimeBase = false;
    GstClockTimeDiff timeOffset = 0;
    GstClockTime lastPts = GST_CLOCK_TIME_NONE;

    std::atomic<bool> closed{false};
    std::atomic<bool> trackOpen{false};
    std::atomic<PeerConnection::State> state{PeerConnection::State::New};
    std::atomic<PeerConnection::GatheringState> gathering{PeerConnection::GatheringState::New};

    Slot<PeerConnection::State> stateCb;
    Slot<PeerConnection::GatheringState> gatheringCb;
    Slot<> trackOpenCb, trackClosedCb, pictureLossCb;
};

// The viewer's SDP, parsed and checked for what a usable answer needs (a media section, ICE
// credentials and a DTLS fingerprint); the caller frees it. Throws std::invalid_argument.
GstSDPMessage* parseRemoteSdp(const std::string& sdp);

} // namespace rtc::impl
