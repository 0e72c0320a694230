#pragma once

#include "app/options.h"
#include "platform/timer.h"
#include "rtc/rtc.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

struct Session {
    std::string viewerId;
    std::shared_ptr<rtc::PeerConnection> peerConnection;
    std::shared_ptr<rtc::Track> videoTrack;
    std::shared_ptr<rtc::RtpPacketizationConfig> rtpConfig;
    std::shared_ptr<rtc::DataChannel> inputChannel;
    std::chrono::steady_clock::time_point createdAt = std::chrono::steady_clock::now();
    std::atomic<bool> offerSent{false};
    std::atomic<bool> relayActive{false};
    std::atomic<bool> directTestPending{false};
    std::chrono::steady_clock::time_point directTestStart;
    std::weak_ptr<rtc::WebSocket> signalSocket;
    std::string user;
    TimerGroup timers; // closed when the session ends
};

extern std::shared_ptr<Session> activeSession;
extern std::mutex sessionMutex;

std::shared_ptr<Session> currentSession();
void closeSession();
void endSessionFromHost();

// The new current session of an admitted viewer: relay at once, then (unless forced) WebRTC.
std::shared_ptr<Session> startSession(const std::string& viewerId,
                                      const std::shared_ptr<rtc::WebSocket>& socket,
                                      const nlohmann::json& iceServers, const Options& options,
                                      bool forceRelay, const std::string& user);
void startRelay(const std::shared_ptr<Session>& session, const std::string& reason);
// Closes the current session only when it is still this one.
void closeSessionIf(const std::shared_ptr<Session>& expected);
// Test hooks: the offer's time-out and the delay of the close after "bye".
void setSessionDelays(std::chrono::milliseconds offerTimeout, std::chrono::milliseconds byeCloseDelay);

// The ICE servers of a "join"; one STUN server ($TOVREX_STUN_HOST or a public host, port 19302) when
// nothing usable is given.
std::vector<rtc::IceServer> parseIceServers(const nlohmann::json& iceServers);

// A binary message from the server: file data of the current viewer goes to the uploads.
void handleViewerBinary(const rtc::Binary& message);
// Longer viewer IDs cannot be written into a binary envelope.
constexpr std::size_t maxViewerIdBytes = 255;

bool sendToViewer(const nlohmann::json& message);
bool sendBinaryToViewer(const uint8_t* data, std::size_t size, std::size_t bufferLimit);
bool sendRelayFrame(Session& session, const uint8_t* data, std::size_t size, bool keyFrame,
                    uint64_t timestampUs);
std::size_t viewerBufferedAmount();
std::string currentViewerAccount();

// The viewer-message router.
void onViewerMessage(const nlohmann::json& message);
void sendMonitorList();
