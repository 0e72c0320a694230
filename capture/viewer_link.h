// The viewer session as the capture and stream threads see it. Those threads sit below the session
// layer, which hands its sessions down through this link; an ended session sends nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

class StreamViewer {
public:
    virtual ~StreamViewer() = default;

    // The relay carries its video, or its video track is open.
    virtual bool takesVideo() const = 0;
    // A message to its viewer, while the session is current.
    virtual bool sendMessage(const nlohmann::json& message) = 0;
    virtual void sendMonitors() = 0;

    struct Route {
        bool track = false;
        bool relay = false;
    };
    // Where one picture goes now.
    virtual Route routePicture() = 0;
    virtual std::chrono::steady_clock::time_point startedAt() const = 0;
    // False when the track is not open or refused the frame; throws on an engine failure.
    virtual bool sendTrackFrame(const uint8_t* data, std::size_t size, double seconds) = 0;
    virtual bool sendRelayFrame(const uint8_t* data, std::size_t size, bool keyFrame, uint64_t micros) = 0;
    // Bytes still queued for its viewer on the signalling socket.
    virtual std::size_t bufferedAmount() const = 0;
};

using StreamViewerSource = std::shared_ptr<StreamViewer> (*)();
// Set by the session layer once it has a session; until then there is no viewer.
void setStreamViewerSource(StreamViewerSource source);
std::shared_ptr<StreamViewer> currentStreamViewer();
