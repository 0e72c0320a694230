#pragma once

#include "rtc/common.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace rtc {

struct WebSocketConfiguration {
    bool disableTlsVerification = false;             // only when the user asked for it ("--insecure")
    std::optional<std::string> caCertificatePemFile; // else the system trust store
    std::chrono::milliseconds pingInterval{10000};   // 0 disables pings
    std::size_t maxMessageSize = 64 * 1024 * 1024;   // both directions
    // From open() to the end of the WebSocket handshake (DNS, TCP, TLS included); 0: no limit. Longer
    // than any wait of the callers for a first reply, so that it never cuts one short; it only keeps a
    // server that never answers from holding an attempt open. A local close waits for the peer's
    // closing handshake at most this long (and at most 5 s).
    std::chrono::milliseconds connectionTimeout{30000};
};

// A client WebSocket with its own I/O thread. Every callback runs on that thread. onClosed fires
// exactly once after every open(), whatever ended it; after the open, a peer that drops the
// connection without a closing handshake has closed it (onClosed without onError); the last reference may be
// dropped inside any callback. Destroying an open socket closes it without waiting: its callbacks may still
// run (onClosed last) afterwards, and are released once onClosed has returned.
class WebSocket {
public:
    explicit WebSocket(WebSocketConfiguration config = {});
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // "ws://" or "wss://" URL. Never throws: a bad URL reports onError then onClosed. One attempt per
    // socket: a second open() is ignored.
    void open(const std::string& url);
    // From any thread, callbacks included. Idempotent.
    void close();

    // True when queued; false when not open or over the maximum message size.
    bool send(std::string text);
    bool send(Binary data);
    bool send(const uint8_t* data, std::size_t size);

    bool isOpen() const;
    bool isClosed() const;
    // Bytes accepted by send() and not yet written to the socket.
    std::size_t bufferedAmount() const;

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void onError(std::function<void(std::string)> callback);
    void onMessage(std::function<void(Message)> callback);

    struct Impl;

private:
    std::shared_ptr<Impl> impl;
};

} // namespace rtc
