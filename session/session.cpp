// The one current viewer session: relay through the server at once, WebRTC beside it.
#include "session/session.h"

#include "app/json.h"
#include "app/log.h"
#include "capture/capture.h"
#include "input/input.h"
#include "tools/chat/chat.h"
#include "tools/files/files.h"
#include "tools/terminal/terminal.h"
#include "ui/ui.h"
#include "vdisplay/vdisplay.h"
#include "video/video.h"

#include <cstdlib>
#include <string_view>
#include <utility>

namespace {

// The one current session. Only this file reads or writes it.
std::shared_ptr<Session> activeSession;
std::mutex sessionMutex;

std::atomic<int64_t> offerTimeoutMs{2000};
std::atomic<int64_t> byeCloseDelayMs{300};

const char* stateName(rtc::PeerConnection::State state) {
    switch (state) {
    case rtc::PeerConnection::State::New:
        return "new";
    case rtc::PeerConnection::State::Connecting:
        return "connecting";
    case rtc::PeerConnection::State::Connected:
        return "connected";
    case rtc::PeerConnection::State::Disconnected:
        return "disconnected";
    case rtc::PeerConnection::State::Failed:
        return "failed";
    case rtc::PeerConnection::State::Closed:
        return "closed";
    }
    return "?";
}

std::string candidateName(const std::string& type) {
    if (type == "host") return "host (LAN)";
    if (type == "srflx") return "srflx (NAT, P2P)";
    if (type == "prflx") return "prflx (NAT, P2P)";
    if (type == "relay") return "relay (TURN)";
    return "unknown";
}

// The engine's SDP lines end in CR LF on the wire, whatever it hands out.
std::string withCrLf(const std::string& sdp) {
    std::string out;
    out.reserve(sdp.size() + 64);
    for (std::size_t i = 0; i < sdp.size(); ++i) {
        if (sdp[i] == '\n' && (i == 0 || sdp[i - 1] != '\r')) out.push_back('\r');
        out.push_back(sdp[i]);
    }
    return out;
}

bool sendText(const std::shared_ptr<rtc::WebSocket>& socket, const nlohmann::json& message) {
    if (!socket || !socket->isOpen()) return false;
    auto text = dumpCompact(message);
    return text && socket->send(std::move(*text));
}

void sendOffer(const std::weak_ptr<Session>& weak, const std::shared_ptr<rtc::WebSocket>& socket,
               const std::string& reason) {
    auto session = weak.lock();
    if (!session || !session->peerConnection) return;
    if (session->offerSent.exchange(true)) return;
    auto description = session->peerConnection->localDescription();
    if (!description || description->empty()) {
        session->offerSent.exchange(false); // the other trigger sends it
        return;
    }
    if (!socket || !socket->isOpen()) return;
    sendText(socket, {{"type", "offer"}, {"to", session->viewerId}, {"sdp", withCrLf(*description)}});
    logLine("[signal] offer sent to viewer " + logSafe(session->viewerId) + " (" + reason + ")");
}

void logSelectedPath(const std::weak_ptr<Session>& weak) {
    auto session = weak.lock();
    if (!session || !session->peerConnection) return;
    session->peerConnection->selectedCandidateTypes(
        [weak](std::optional<rtc::PeerConnection::CandidateTypes> types) {
            guarded("[webrtc]", [&] {
                if (types && weak.lock())
                    logLine("[webrtc] path: local " + candidateName(types->first) + ", remote " +
                            candidateName(types->second));
            });
        });
}

void onPeerStateChange(const std::weak_ptr<Session>& weak, rtc::PeerConnection::State state) {
    logLine(std::string("[webrtc] state: ") + stateName(state));
    if (state == rtc::PeerConnection::State::Failed) {
        logLine("[webrtc] no direct path; staying on the server relay");
    } else if (state == rtc::PeerConnection::State::Connected) {
        requestKeyFrame();
        logSelectedPath(weak);
    }
}

// True when the session was given a signalling socket, whether or not that socket still exists.
bool hadSocket(const std::weak_ptr<rtc::WebSocket>& socket) {
    const std::weak_ptr<rtc::WebSocket> none;
    return socket.owner_before(none) || none.owner_before(socket);
}

// The clean-up of a session that is no longer current, in the session-end order.
void endSession(const std::shared_ptr<Session>& session) {
    logLine("[session] closed (viewer " + logSafe(session->viewerId) + ")");
    session->timers.close();
    runSessionClosers(*session);
    guarded("[session]", [] { releaseHeldInput(); });
    guarded("[session]", [] {
        if (isVirtualDisplayAdded()) {
            removeVirtualDisplay();
            selectMonitor(0);
        }
    });
    resetViewerCaptureSettings();
    guarded("[session]", [] { closeChat(); });
    if (session->peerConnection) guarded("[session]", [&] { session->peerConnection->close(); });
    guarded("[session]", [] { setGuiStatus("已上線，等待對方連線"); });
}

// Builds the peer connection, track and channel before the session is shared, so that no other
// thread ever sees these fields change.
void buildPeerConnection(const std::shared_ptr<Session>& session,
                         const std::shared_ptr<rtc::WebSocket>& socket, const nlohmann::json& iceServers,
                         const Options& options) {
    rtc::Configuration config;
    config.iceServers = parseIceServers(iceServers);
    config.iceTransportPolicy = options.relayOnly ? rtc::TransportPolicy::Relay : rtc::TransportPolicy::All;
    // Tests whose viewer shares this machine, with no other interface, ask for loopback candidates.
    const char* loopback = std::getenv("TOVREX_ICE_LOOPBACK");
    config.loopbackCandidates = loopback && std::string_view(loopback) == "1";
    auto peer = rtc::PeerConnection::create(config);
    std::weak_ptr<Session> weak = session;

    peer->onStateChange([weak](rtc::PeerConnection::State state) {
        guarded("[webrtc]", [&] { onPeerStateChange(weak, state); });
    });
    peer->onGatheringStateChange([weak, socket](rtc::PeerConnection::GatheringState state) {
        guarded("[webrtc]", [&] {
            if (state == rtc::PeerConnection::GatheringState::Complete)
                sendOffer(weak, socket, "ICE gathering complete");
        });
    });

    auto track = peer->addTrack(rtc::VideoTrackInit{});
    track->onPictureLoss([] { requestKeyFrame(); });
    track->onOpen([weak] {
        guarded("[webrtc]", [&] {
            if (auto session = weak.lock()) videoTrackOpened(session);
        });
    });

    auto channel = peer->createDataChannel("input");
    channel->onMessage([weak](rtc::Message message) {
        guarded("[input]", [&] {
            if (auto session = weak.lock()) onInputChannelMessage(session->endedFlag(), message);
        });
    });

    session->peerConnection = peer;
    session->videoTrack = track;
    session->rtpConfig = track->rtpConfig();
    session->inputChannel = channel;
}

std::shared_ptr<StreamViewer> currentSessionForStream() {
    return currentSession();
}

// The current session stops being current; the caller holds sessionMutex and then ends it.
std::shared_ptr<Session> takeActiveSession() {
    std::shared_ptr<Session> session = std::exchange(activeSession, nullptr);
    if (session) markSessionEnded(*session);
    return session;
}

// Closes the current session only when it is still this one.
void closeSessionIf(const std::shared_ptr<Session>& expected) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(sessionMutex);
        if (!expected || activeSession != expected) return;
        session = takeActiveSession();
    }
    endSession(session);
}

} // namespace

void markSessionEnded(Session& session) {
    std::lock_guard lock(session.endMutex);
    session.ended->store(true, std::memory_order_release);
}

void runSessionClosers(Session& session) {
    std::vector<std::function<void()>> closers;
    {
        std::lock_guard lock(session.endMutex);
        closers.swap(session.closers);
    }
    for (auto& closer : closers)
        guarded("[session]", [&] { closer(); });
}

void Session::onEnd(std::function<void()> closer) {
    {
        std::lock_guard lock(endMutex);
        if (!ended->load(std::memory_order_relaxed)) {
            closers.push_back(std::move(closer));
            return;
        }
    }
    guarded("[session]", [&] { closer(); });
}

bool Session::whileCurrent(const std::function<bool()>& send) const {
    std::lock_guard lock(endMutex);
    return !ended->load(std::memory_order_relaxed) && send();
}

void setSessionDelays(std::chrono::milliseconds offerTimeout, std::chrono::milliseconds byeCloseDelay) {
    offerTimeoutMs = offerTimeout.count();
    byeCloseDelayMs = byeCloseDelay.count();
}

std::shared_ptr<Session> currentSession() {
    std::lock_guard lock(sessionMutex);
    return activeSession;
}

void closeSession() {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(sessionMutex);
        session = takeActiveSession();
    }
    if (session) endSession(session);
}

void startRelay(const std::shared_ptr<Session>& session, const std::string& reason) {
    {
        std::lock_guard lock(sessionMutex);
        if (!session || session != activeSession) return;
        std::lock_guard route(session->routeMutex);
        if (!session->directSwitch.startRelay()) return;
    }
    logLine("[relay] streaming through the server: " + reason);
    sendText(session->signalSocket.lock(), {{"type", "relay-start"}, {"to", session->viewerId}});
    requestKeyFrame();
}

void startSession(const std::shared_ptr<Session>& session, const std::string& relayReason) {
    if (!session) return;
    setStreamViewerSource(&currentSessionForStream);
    // The session it replaces ends completely before this one becomes current, so that nothing of
    // the old one can act for the new one; another admission that slipped in meanwhile ends too.
    for (;;) {
        std::shared_ptr<Session> replaced;
        {
            std::lock_guard lock(sessionMutex);
            if (session->hasEnded()) return;
            if (!activeSession) {
                activeSession = session;
                break;
            }
            if (activeSession == session) break;
            replaced = takeActiveSession();
        }
        endSession(replaced);
    }
    // The connect loop closes the session when its socket goes; a socket that went before this one
    // was published left nobody to close it.
    if (hadSocket(session->signalSocket)) {
        auto socket = session->signalSocket.lock();
        if (!socket || !socket->isOpen()) {
            logLine("[session] the signalling connection closed as the session started");
            closeSessionIf(session);
            return;
        }
    }
    startRelay(session, relayReason);
}

std::shared_ptr<Session> startSession(const std::string& viewerId,
                                      const std::shared_ptr<rtc::WebSocket>& socket,
                                      const nlohmann::json& iceServers, const Options& options,
                                      bool forceRelay, const std::string& user) {
    closeSession();
    auto session = std::make_shared<Session>();
    session->createdAt = std::chrono::steady_clock::now();
    session->viewerId = viewerId;
    session->signalSocket = socket;
    session->user = user;

    bool withPeer = false;
    if (!forceRelay) {
        try {
            buildPeerConnection(session, socket, iceServers, options);
            withPeer = true;
        } catch (const std::exception& e) {
            logLine(std::string("[webrtc] peer connection failed: ") + e.what() +
                    "; serving through the relay only");
            if (session->peerConnection) guarded("[webrtc]", [&] { session->peerConnection->close(); });
            session->peerConnection.reset();
            session->videoTrack.reset();
            session->rtpConfig.reset();
            session->inputChannel.reset();
        }
    }

    startSession(session,
                 forceRelay ? "requested (WebRTC disabled)" : "starting; trying WebRTC in the background");
    if (!withPeer) return session;

    try {
        session->peerConnection->setLocalDescription();
    } catch (const std::exception& e) {
        logLine(std::string("[webrtc] offer failed: ") + e.what() + "; staying on the server relay");
        return session;
    }
    std::weak_ptr<Session> weak = session;
    session->timers.runAfter(std::chrono::milliseconds(offerTimeoutMs.load()), [weak, socket] {
        guarded("[webrtc]", [&] { sendOffer(weak, socket, "2 s gathering timeout"); });
    });
    return session;
}

void endSessionFromHost() {
    endSessionFromHost(currentSession());
}

void endSessionFromHost(const std::shared_ptr<Session>& session) {
    if (!session || currentSession() != session) return;
    sendToViewerOf(*session, {{"t", "bye"}});
    // Closes only the session that was told "bye", never a newer one.
    std::weak_ptr<Session> target = session;
    session->timers.runAfter(std::chrono::milliseconds(byeCloseDelayMs.load()), [target] {
        guarded("[session]", [&] {
            if (auto session = target.lock()) closeSessionIf(session);
        });
    });
}

bool isCurrentViewer(const std::string& viewerId) {
    return sessionOfViewer(viewerId) != nullptr;
}

std::shared_ptr<Session> sessionOfViewer(const std::string& viewerId) {
    std::lock_guard lock(sessionMutex);
    return activeSession && activeSession->viewerId == viewerId ? activeSession : nullptr;
}

AnswerResult applyViewerAnswer(const std::string& viewerId, const std::string& sdp) {
    // Applied outside the session lock, which is never held while the engine is called; a session
    // that ended meanwhile keeps its own peer connection, closed by its end.
    auto session = sessionOfViewer(viewerId);
    if (!session || !session->peerConnection) return AnswerResult::notCurrent;
    try {
        session->peerConnection->setRemoteDescription(sdp, "answer");
    } catch (const std::exception&) {
        return AnswerResult::refused;
    }
    return session->hasEnded() ? AnswerResult::notCurrent : AnswerResult::applied;
}

void closeSessionOf(const std::string& viewerId) {
    // Only the session of this viewer, even if a new join replaced it meanwhile.
    if (auto leaving = sessionOfViewer(viewerId)) closeSessionIf(leaving);
}
