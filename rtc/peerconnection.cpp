#include "rtc/peerconnection.h"

namespace rtc {

// Built in rtc/impl over GStreamer webrtcbin.
std::shared_ptr<PeerConnection> createGstPeerConnection(const Configuration& config);

std::shared_ptr<PeerConnection> PeerConnection::create(const Configuration& config) {
    return createGstPeerConnection(config);
}

} // namespace rtc
