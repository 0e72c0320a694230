#pragma once

#include "rtc/impl/ws_impl.h"
#include "rtc/impl/ws_url.h"

#include <memory>
#include <string>

namespace rtc::impl {

// One connection attempt's Beast stream. Every method runs on the owner's I/O thread.
struct WsConnection {
    virtual ~WsConnection() = default;
    // Resolve, connect, TLS, WebSocket handshake; then the owner's opened().
    virtual void start() = 0;
    virtual void send(bool text, std::string data) = 0;
    // Graceful: the queued messages first, then the closing handshake, bounded in time.
    virtual void close() = 0;
    // Cancels everything and closes the socket; handlers still pending see the owner finished.
    virtual void abort() = 0;
};

// Throws std::exception when the TLS context cannot be set up (for example an unreadable CA file).
std::shared_ptr<WsConnection> makeWsConnection(WebSocket::Impl& owner, const WsUrl& url);

} // namespace rtc::impl
