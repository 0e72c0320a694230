// A current session for the targets whose messages act only for the current viewer.
#pragma once

#include "session/session.h"

#include <memory>
#include <string>

namespace fuzzsupport {

// The viewer ID of the seeds.
inline const std::string currentViewer = "v1";

// Relay only, on a socket that never opens (nothing is sent); made again after a message ended it.
inline void keepCurrentSession() {
    if (isCurrentViewer(currentViewer)) return;
    static const auto socket = std::make_shared<rtc::WebSocket>();
    auto session = std::make_shared<Session>();
    session->viewerId = currentViewer;
    session->signalSocket = socket;
    startSession(session, "fuzz");
}

// A new current session of the seeds' viewer: an account viewer ("owner") or a temporary one.
inline void startViewerSession(bool account) {
    static const auto socket = std::make_shared<rtc::WebSocket>();
    auto session = std::make_shared<Session>();
    session->viewerId = currentViewer;
    session->user = account ? "owner" : "";
    session->signalSocket = socket;
    startSession(session, "fuzz");
}

} // namespace fuzzsupport
