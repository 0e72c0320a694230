#pragma once

#include "app/options.h"
#include "capture/viewer_link.h"
#include "platform/timer.h"
#include "rtc/rtc.h"
#include "session/direct_switch.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

// One viewer's session. Its fields are filled before it is shared and read-only afterwards; where its
// video goes changes only through the functions below, under the session's own lock.
struct Session : StreamViewer {
    explicit Session(DirectSwitch::Clock clock = [] { return std::chrono::steady_clock::now(); })
        : directSwitch(std::move(clock)) {}

    std::string viewerId;
    std::shared_ptr<rtc::PeerConnection> peerConnection;
    std::shared_ptr<rtc::Track> videoTrack;
    std::shared_ptr<rtc::RtpPacketizationConfig> rtpConfig;
    std::shared_ptr<rtc::DataChannel> inputChannel;
    std::chrono::steady_clock::time_point createdAt = std::chrono::steady_clock::now();
    std::weak_ptr<rtc::WebSocket> signalSocket;
    std::string user;
    std::atomic<bool> offerSent{false};
    TimerGroup timers; // closed when the session ends

    // Set once, as the session stops being current and before any of its clean-up runs.
    bool hasEnded() const { return ended->load(std::memory_order_acquire); }
    // The same flag for those that must not hold the session: the input injector checks it.
    std::shared_ptr<const std::atomic<bool>> endedFlag() const { return ended; }
    // `closer` runs once when the session ends; at once, on this thread, if it has ended already.
    // Each tool registers what closes its part of this session, so that nothing of it outlives it.
    void onEnd(std::function<void()> closer);
    // Runs `send` only while the session has not ended; an end waits for a send under way, so nothing
    // goes out for this session once its end has begun.
    bool whileCurrent(const std::function<bool()>& send) const;

    bool relayActive() const;
    bool directTestRunning() const;
    // What the capture and stream threads ask of it (the viewer link).
    bool takesVideo() const override;
    bool sendMessage(const nlohmann::json& message) override;
    void sendMonitors() override;
    Route routePicture() override;
    std::chrono::steady_clock::time_point startedAt() const override { return createdAt; }
    bool sendTrackFrame(const uint8_t* data, std::size_t size, double seconds) override;
    bool sendRelayFrame(const uint8_t* data, std::size_t size, bool keyFrame, uint64_t micros) override;
    std::size_t bufferedAmount() const override;

private:
    friend void startRelay(const std::shared_ptr<Session>& session, const std::string& reason);
    friend void videoTrackOpened(const std::shared_ptr<Session>& session);
    friend void answerDirectTest(const std::shared_ptr<Session>& session, bool directVideoShown);
    friend DirectSwitch::Route routePicture(Session& session);

    friend void markSessionEnded(Session& session);
    friend void runSessionClosers(Session& session);

    mutable std::mutex routeMutex;
    DirectSwitch directSwitch;

    const std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    mutable std::mutex endMutex; // orders the end against sends and closer registration
    std::vector<std::function<void()>> closers;
};

std::shared_ptr<Session> currentSession();
void closeSession();
void endSessionFromHost();
// The same for one session: its viewer is told "bye" and it ends, unless it has already ended.
void endSessionFromHost(const std::shared_ptr<Session>& session);

// The new current session of an admitted viewer: relay at once, then (unless forced) WebRTC.
std::shared_ptr<Session> startSession(const std::string& viewerId,
                                      const std::shared_ptr<rtc::WebSocket>& socket,
                                      const nlohmann::json& iceServers, const Options& options,
                                      bool forceRelay, const std::string& user);
// A session whose fields the caller filled becomes current (the one before ends) and starts its relay.
void startSession(const std::shared_ptr<Session>& session, const std::string& relayReason);
void startRelay(const std::shared_ptr<Session>& session, const std::string& reason);
// Test hooks: the offer's time-out and the delay of the close after "bye".
void setSessionDelays(std::chrono::milliseconds offerTimeout, std::chrono::milliseconds byeCloseDelay);

// What the server says for one viewer acts only while that viewer is the current one.
bool isCurrentViewer(const std::string& viewerId);
// The current session when it is this viewer's, else none: a viewer's message is resolved to its
// session once, and everything it causes acts on that session alone.
std::shared_ptr<Session> sessionOfViewer(const std::string& viewerId);
enum class AnswerResult { notCurrent, applied, refused };
// The viewer's SDP answer, applied to the current session's peer connection.
AnswerResult applyViewerAnswer(const std::string& viewerId, const std::string& sdp);
// The viewer left: its session ends, never a newer one of another viewer.
void closeSessionOf(const std::string& viewerId);

// The direct test starts when the session's video track opens.
void videoTrackOpened(const std::shared_ptr<Session>& session);
// "rtc-ok" / "rtc-bad" from the session's viewer.
void answerDirectTest(const std::shared_ptr<Session>& session, bool directVideoShown);
// Where one picture of this session goes now; a silent test ends here and hands over to the track.
DirectSwitch::Route routePicture(Session& session);
// The current session takes video (capture and encoding run only then).
bool viewerTakesVideo();

// The ICE servers of a "join"; one STUN server ($TOVREX_STUN_HOST or a public host, port 19302) when
// nothing usable is given.
std::vector<rtc::IceServer> parseIceServers(const nlohmann::json& iceServers);

// A binary message from the server: file data of the current viewer goes to that session's uploads.
void handleViewerBinary(const rtc::Binary& message);
// Longer viewer IDs cannot be written into a binary envelope.
constexpr std::size_t maxViewerIdBytes = 255;

// To the current session's viewer.
bool sendToViewer(const nlohmann::json& message);
// To the viewer of that session while it is current; nothing once it has ended.
bool sendToViewerOf(const Session& session, const nlohmann::json& message);
bool sendBinaryToViewer(const uint8_t* data, std::size_t size, std::size_t bufferLimit);
bool sendBinaryToViewerOf(const Session& session, const uint8_t* data, std::size_t size,
                          std::size_t bufferLimit);
bool sendRelayFrame(Session& session, const uint8_t* data, std::size_t size, bool keyFrame,
                    uint64_t timestampUs);
std::size_t viewerBufferedAmount();
std::size_t bufferedAmountOf(const Session& session);
std::string currentViewerAccount();

// The viewer-message router, for the message's own session (the first form takes the current one).
void onViewerMessage(const nlohmann::json& message);
void onViewerMessage(const std::shared_ptr<Session>& session, const nlohmann::json& message);
void sendMonitorList(const Session& session);
