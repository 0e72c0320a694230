#pragma once

#include "rtc/rtc.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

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
};

extern std::shared_ptr<Session> activeSession;
extern std::mutex sessionMutex;

std::shared_ptr<Session> currentSession();
void closeSession();
void endSessionFromHost();

bool sendToViewer(const nlohmann::json& message);
bool sendBinaryToViewer(const uint8_t* data, std::size_t size, std::size_t bufferLimit);
bool sendRelayFrame(Session& session, const uint8_t* data, std::size_t size, bool keyFrame, uint64_t timestampUs);
std::size_t viewerBufferedAmount();
std::string currentViewerAccount();

// The viewer-message router.
void onViewerMessage(const nlohmann::json& message);
void sendMonitorList();
