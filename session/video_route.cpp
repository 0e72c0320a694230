// Where the current session's video goes: the relay, the direct path, or both during the direct test.
#include "app/log.h"
#include "session/session.h"
#include "video/video.h"

#include <exception>
#include <mutex>

bool Session::relayActive() const {
    std::lock_guard lock(routeMutex);
    return directSwitch.relayActive();
}

bool Session::directTestRunning() const {
    std::lock_guard lock(routeMutex);
    return directSwitch.testRunning();
}

bool Session::takesVideo() const {
    if (relayActive()) return true;
    try {
        return videoTrack && videoTrack->isOpen();
    } catch (const std::exception&) {
        return false;
    }
}

bool Session::sendMessage(const nlohmann::json& message) {
    return sendToViewerOf(*this, message);
}

void Session::sendMonitors() {
    sendMonitorList(*this);
}

StreamViewer::Route Session::routePicture() {
    const DirectSwitch::Route route = ::routePicture(*this);
    return {route.track, route.relay};
}

bool Session::sendTrackFrame(const uint8_t* data, std::size_t size, double seconds) {
    auto track = videoTrack;
    if (!track || !track->isOpen()) return false;
    return whileCurrent([&] { return track->sendFrame(data, size, seconds); });
}

bool Session::sendRelayFrame(const uint8_t* data, std::size_t size, bool keyFrame, uint64_t micros) {
    return ::sendRelayFrame(*this, data, size, keyFrame, micros);
}

std::size_t Session::bufferedAmount() const {
    return bufferedAmountOf(*this);
}

void videoTrackOpened(const std::shared_ptr<Session>& session) {
    logLine("[webrtc] video track open: testing the direct path (still sending through the server)");
    if (session) {
        std::lock_guard lock(session->routeMutex);
        session->directSwitch.trackOpened();
    }
    requestKeyFrame();
}

void answerDirectTest(const std::shared_ptr<Session>& session, bool directVideoShown) {
    if (!session || session->hasEnded()) return;
    {
        std::lock_guard lock(session->routeMutex);
        if (!session->directSwitch.answer(directVideoShown)) return;
    }
    if (directVideoShown)
        logLine("[webrtc] the viewer shows the direct video: switching from the server relay");
    else
        logLine("[webrtc] the viewer gets no direct video (packets blocked?): staying on the server relay");
    requestKeyFrame();
}

DirectSwitch::Route routePicture(Session& session) {
    DirectSwitch::Route route;
    {
        std::lock_guard lock(session.routeMutex);
        route = session.directSwitch.route();
    }
    if (route.testTimedOut) {
        logLine("[webrtc] no answer from the viewer: switching to the direct path");
        requestKeyFrame();
    }
    return route;
}

bool viewerTakesVideo() {
    auto session = currentSession();
    return session && session->takesVideo();
}
