// A scriptable in-process WebSocket server (Beast) on 127.0.0.1, plain or TLS, for tests of
// anything that talks to a signalling server. It records every message byte for byte.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

struct WsMessage {
    bool text = true;
    std::string data;   // the payload, byte for byte
    int connection = 0; // which client sent it (1, 2, ... in connect order)
};

class WsTestServer {
public:
    // How new TCP connections are treated.
    enum class Mode {
        Normal,
        CloseAtAccept,      // close the TCP connection right after accepting it
        NoHandshake,        // accept TCP, then never answer (the client's handshake timeout must fire)
        Deaf,               // finish the handshake, then never read: no pongs, no messages
        DropAfterHandshake, // finish the handshake, then drop the TCP connection without a close frame
    };

    struct Options {
        bool tls = false;
        std::string address = "127.0.0.1"; // or "::1"
        std::string certPem{};             // TLS only; empty: testCerts().serverPem / serverKey
        std::string keyPem{};
        std::size_t maxMessageSize = 256u * 1024 * 1024;
        Mode mode = Mode::Normal;
    };

    WsTestServer();
    explicit WsTestServer(Options options);
    ~WsTestServer();
    WsTestServer(const WsTestServer&) = delete;
    WsTestServer& operator=(const WsTestServer&) = delete;

    std::uint16_t port() const;
    // "ws://127.0.0.1:<port><target>", "wss://localhost:<port><target>"; "[::1]" when listening there.
    std::string url(const std::string& target = "/") const;
    void setMode(Mode mode); // applies to connections accepted afterwards

    // Hooks run on the server's thread; they may call the send/close methods.
    void onConnect(std::function<void(int connection, const std::string& target)> hook);
    void onMessage(std::function<void(const WsMessage&)> hook);
    void onDisconnect(std::function<void(int connection)> hook);

    // Everything received so far, in order.
    std::vector<WsMessage> messages() const;
    std::size_t messageCount() const;
    bool waitForMessageCount(std::size_t count, std::chrono::milliseconds timeout = 5s) const;
    // The first message not yet returned by a waitFor* call that matches; each message is returned once.
    std::optional<WsMessage> waitFor(const std::function<bool(const WsMessage&)>& pred,
                                     std::chrono::milliseconds timeout = 5s);
    std::optional<std::string> waitForText(const std::function<bool(const std::string&)>& pred,
                                           std::chrono::milliseconds timeout = 5s);
    std::optional<std::string> waitForText(std::chrono::milliseconds timeout = 5s);
    std::optional<std::string> waitForBinary(std::chrono::milliseconds timeout = 5s);
    // Text messages that parse as JSON objects.
    std::optional<nlohmann::json> waitForJson(const std::function<bool(const nlohmann::json&)>& pred,
                                              std::chrono::milliseconds timeout = 5s);
    // A JSON object whose "type" is the given string.
    std::optional<nlohmann::json> waitForType(const std::string& type,
                                              std::chrono::milliseconds timeout = 5s);

    // To the newest client still connected (connection 0) or to a given one. False when there is none.
    bool sendText(const std::string& text, int connection = 0);
    bool sendJson(const nlohmann::json& message, int connection = 0);
    bool sendBinary(const std::string& bytes, int connection = 0);
    bool sendBinary(const std::vector<std::uint8_t>& bytes, int connection = 0);
    // A WebSocket close with the given code.
    bool closeClient(std::uint16_t code = 1000, int connection = 0);
    // Drops the TCP connection without a close frame.
    bool dropClient(int connection = 0);
    // Stops and resumes reading from every client at once (also what answers pings): a paused client's
    // sends pile up in its own buffer. A paused (or Deaf) client's disconnect is noticed only once
    // reading resumes.
    void setReading(bool reading);

    // Closes the listening socket (new connections are refused) and opens it again on the same port.
    void stopListening();
    bool resumeListening();

    int tcpConnectionCount() const; // TCP connections accepted
    int connectionCount() const;    // WebSocket handshakes completed
    int openClientCount() const;
    bool waitForConnectionCount(int count, std::chrono::milliseconds timeout = 5s) const;
    bool waitForTcpConnectionCount(int count, std::chrono::milliseconds timeout = 5s) const;
    bool waitForNoClients(std::chrono::milliseconds timeout = 5s) const;
    std::string lastTarget() const; // request target (path and query) of the newest handshake

    struct Impl;

private:
    std::shared_ptr<Impl> impl;
};

} // namespace testsupport
