// C++ side of the browser rig: starts tests/e2e/rig.js (signalling test server, optional Chromium),
// talks to its control port, and offers a plain WebSocket for a test that plays the host itself.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// Standard base64 with padding, as the control port takes bytes.
std::string base64(const std::string& bytes);

// Polls pred every 20 ms until it holds or the time is up.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

class Rig {
public:
    // Starts node rig.js; with browser, headless Chromium too. Throws std::runtime_error on failure.
    explicit Rig(bool browser, const std::vector<std::string>& extraArgs = {});
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    uint16_t signalPort() const { return signal; }
    uint16_t controlPort() const { return control; }
    // Where the host connects: ws://127.0.0.1:<signal>/host
    std::string hostUrl() const;

    nlohmann::json get(const std::string& path);
    nlohmann::json post(const std::string& path, const nlohmann::json& body = nlohmann::json::object());

    // Control API shorthands.
    nlohmann::json log(std::size_t from = 0); // the host's messages, byte for byte
    bool injectText(const std::string& text);
    bool injectBinary(const std::vector<uint8_t>& data);
    int openPage(const std::string& query);
    nlohmann::json eval(int page, const std::string& js);
    // What a person does on the page (browser.js act): {"do": "click", "selector": "#chatSend"}...
    nlohmann::json act(int page, nlohmann::json action);
    nlohmann::json stats(int page);

    static std::string sourceDir(); // TOVREX_SOURCE_DIR, else the tree this file was built from

private:
    void stop();
    int pid = -1;
    int stdinFd = -1;
    uint16_t signal = 0;
    uint16_t control = 0;
};

// A small blocking WebSocket client (text and binary) with a reader thread, for tests.
class TestSocket {
public:
    TestSocket(uint16_t port, const std::string& path);
    ~TestSocket();
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;

    bool send(const std::string& text);
    bool sendJson(const nlohmann::json& message) { return send(message.dump()); }
    bool sendBinary(const std::vector<uint8_t>& data);
    void close();
    bool isOpen() const;

    // Waits for the next text message that is a JSON object with this "type"; earlier ones of
    // other types stay queued.
    std::optional<nlohmann::json> waitFor(const std::string& type, std::chrono::milliseconds timeout);

    struct Impl;

private:
    std::shared_ptr<Impl> impl;
};

} // namespace e2e
