// A signalling socket for a test's session: a real WebSocket connected to the in-process test server.
#pragma once

#include "rtc/websocket.h"
#include "session/session.h"
#include "support/ws_test_server.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace testsupport {

// Open once it returns, unless the server never answered (check isOpen()).
inline std::shared_ptr<rtc::WebSocket> openViewerSocket(const WsTestServer& server) {
    auto socket = std::make_shared<rtc::WebSocket>();
    auto opened = std::make_shared<std::atomic<bool>>(false);
    socket->onOpen([opened] { *opened = true; });
    socket->onError([](std::string error) { std::fprintf(stderr, "socket error: %s\n", error.c_str()); });
    socket->onMessage([](rtc::Message) {});
    socket->onClosed([] {});
    socket->open(server.url());
    for (int i = 0; i < 250 && !*opened; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return socket;
}

// A new current session of this viewer on the socket; an empty account is a temporary viewer.
inline std::shared_ptr<Session> startTestSession(const std::shared_ptr<rtc::WebSocket>& socket,
                                                 const std::string& viewerId,
                                                 const std::string& account = {}) {
    auto session = std::make_shared<Session>();
    session->viewerId = viewerId;
    session->user = account;
    session->signalSocket = socket;
    startSession(session, "test");
    return session;
}

} // namespace testsupport
