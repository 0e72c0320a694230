#pragma once

#include "rtc/datachannel.h"
#include "rtc/track.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rtc {

struct IceServer {
    enum class Type { Stun, Turn };
    enum class RelayType { TurnUdp, TurnTcp, TurnTls };

    std::string hostname;
    uint16_t port = 3478;
    Type type = Type::Stun;
    std::string username; // TURN only; never logged
    std::string password; // TURN only; never logged
    RelayType relayType = RelayType::TurnUdp;
};

enum class TransportPolicy { All, Relay };

struct Configuration {
    std::vector<IceServer> iceServers;
    TransportPolicy iceTransportPolicy = TransportPolicy::All;
    // Also gathers a candidate on 127.0.0.1, which the engine leaves out by default: for tests whose
    // two ends share one machine with no other interface.
    bool loopbackCandidates = false;
};

// One peer connection for which this side makes the offer. Engine threads deliver every callback.
class PeerConnection {
public:
    enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };
    enum class GatheringState { New, InProgress, Complete };

    // Throws std::runtime_error when the engine cannot be built.
    [[nodiscard]] static std::shared_ptr<PeerConnection> create(const Configuration& config);
    virtual ~PeerConnection() = default;

    // Before setLocalDescription().
    virtual std::shared_ptr<Track> addTrack(const VideoTrackInit& init) = 0;
    virtual std::shared_ptr<DataChannel> createDataChannel(const std::string& label) = 0;

    // Creates the offer and starts ICE gathering. No trickle: the offer is read with
    // localDescription() once gathering completes (or at the caller's time-out).
    virtual void setLocalDescription() = 0;
    // The offer SDP with every candidate gathered so far; empty before the offer exists.
    virtual std::optional<std::string> localDescription() const = 0;
    // The viewer's answer. Throws std::invalid_argument for SDP that does not parse and
    // std::logic_error when no answer is expected (before the offer, or a second one). An answer
    // that parses but that the engine refuses later shows as State::Failed. Never waits on an
    // engine thread, so it may be called under the caller's own locks.
    virtual void setRemoteDescription(const std::string& sdp, const std::string& type = "answer") = 0;

    // Asks for the candidate types ("host", "srflx", "prflx", "relay") of the selected pair: local,
    // remote. Never waits: the callback runs once, on the callback thread, with nothing when no pair
    // is selected, and not at all when the connection is closed first.
    using CandidateTypes = std::pair<std::string, std::string>;
    virtual void selectedCandidateTypes(std::function<void(std::optional<CandidateTypes>)> callback) = 0;

    virtual State state() const = 0;
    virtual GatheringState gatheringState() const = 0;
    // Safe from any thread but an engine streaming thread; idempotent.
    virtual void close() = 0;

    virtual void onStateChange(std::function<void(State)> callback) = 0;
    virtual void onGatheringStateChange(std::function<void(GatheringState)> callback) = 0;
};

} // namespace rtc
