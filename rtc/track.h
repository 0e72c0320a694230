#pragma once

#include "rtc/common.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace rtc {

// The RTP packetisation settings of the sending video track.
struct RtpPacketizationConfig {
    uint32_t ssrc = 42;
    std::string cname = "tovrex-video";
    uint8_t payloadType = 96;
    uint32_t clockRate = 90000;
};

// What the one send-only H.264 track carries in the offer and on the wire.
struct VideoTrackInit {
    std::string mid = "video";
    uint8_t payloadType = 96;
    uint32_t ssrc = 42;
    std::string cname = "tovrex-video";
    std::string streamId = "tovrex-stream";
    std::string trackId = "tovrex-video";
    // The encoder's own profile-level-id: OpenH264 writes constrained baseline 3.1.
    std::string profileLevelId = "42c01f";
    std::size_t maxFragmentSize = 1220;
    std::size_t nackHistory = 512;
};

class Track {
public:
    virtual ~Track() = default;

    // One H.264 access unit in Annex-B form; seconds since the session began (frame timing).
    // False when the track is not open; throws std::runtime_error when the engine refuses it.
    virtual bool sendFrame(const uint8_t* data, std::size_t size, double seconds) = 0;
    bool sendFrame(const Binary& frame, double seconds) { return sendFrame(frame.data(), frame.size(), seconds); }

    // The media transport (DTLS-SRTP) is up and frames reach the viewer.
    virtual bool isOpen() const = 0;
    virtual std::string mid() const = 0;
    virtual std::shared_ptr<RtpPacketizationConfig> rtpConfig() const = 0;

    // Callbacks run on engine threads.
    virtual void onOpen(std::function<void()> callback) = 0;
    virtual void onClosed(std::function<void()> callback) = 0;
    // The viewer lost a picture (PLI or FIR): make the next frame a key frame.
    virtual void onPictureLoss(std::function<void()> callback) = 0;
};

} // namespace rtc
