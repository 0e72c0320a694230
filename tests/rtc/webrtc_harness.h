// Host side of the browser tests: an OpenH264 picture source, a host registered at the rig, and
// one peer connection per viewer page built the way the session builds it.
#pragma once

#include "e2e/rig_client.h"
#include "rtc/rtc.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace harness {

using namespace std::chrono_literals;

// A moving test picture encoded with OpenH264 (constrained baseline, Annex-B access units).
class TestEncoder {
public:
    TestEncoder(int width, int height, int fps, int kbps);
    ~TestEncoder();
    TestEncoder(const TestEncoder&) = delete;
    TestEncoder& operator=(const TestEncoder&) = delete;

    // Encodes picture n; an IDR when forceKey. Empty when the encoder skipped it.
    std::vector<uint8_t> encode(int n, bool forceKey, bool* isKey = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

struct ViewerLink;

// Feeds a link's track from its own thread while the track is open, as the stream thread does, with
// a key frame whenever the link reports a lost picture.
class Streamer {
public:
    Streamer(std::shared_ptr<ViewerLink> link, int width, int height, int fps, int kbps);
    ~Streamer();
    void stop();

    std::atomic<bool> keyRequested{false};
    // Sends no key frame (the encoder's first one included) until released: the viewer then has
    // to ask for one.
    std::atomic<bool> holdKeyFrames{false};
    std::atomic<int> framesSent{0};
    std::atomic<int> keyFramesSent{0};

private:
    std::shared_ptr<ViewerLink> link;
    std::atomic<bool> running{true};
    std::thread worker;
};

// One viewer's peer connection, offered through the rig.
struct ViewerLink {
    std::string viewerId;
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<rtc::DataChannel> channel;
    std::string offer;

    std::atomic<int> pictureLosses{0};
    std::atomic<bool> keyWanted{false};
    std::atomic<int> lossesAtOpen{-1};
    std::atomic<bool> connected{false};
    std::atomic<bool> channelOpen{false};
    std::atomic<bool> channelClosed{false};
    std::mutex mutex;
    std::vector<std::string> messages;

    std::vector<std::string> received() {
        std::lock_guard lock(mutex);
        return messages;
    }
};

// The host's signalling socket at the rig, registered with an ID.
class HostSocket {
public:
    HostSocket(e2e::Rig& rig, const std::string& id);
    e2e::TestSocket& socket() { return *ws; }

    // Waits for a viewer's "join", builds the peer connection, sends the offer once gathering is
    // complete, applies the answer. Throws std::runtime_error on a time-out.
    std::shared_ptr<ViewerLink> acceptViewer(const rtc::Configuration& config);

private:
    std::unique_ptr<e2e::TestSocket> ws;
};

// Counts of this process's open descriptors and threads, for leak checks.
int openDescriptors();
int threadCount();

} // namespace harness
