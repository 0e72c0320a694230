// Relay frames built for a viewer ID and an access unit of hostile sizes, sent on a real WebSocket
// to the in-process test server. Input: [ID length][key][8 bytes time stamp][size: 3 bytes][ID...].
// IDs over 255 bytes must be refused; every frame that is sent must read back byte for byte.
#include "fuzz/fuzz_support.h"
#include "session/session.h"
#include "support/ws_test_server.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The test server keeps every message it receives: a new road once this one holds 256 MiB.
struct Road {
    testsupport::WsTestServer server;
    std::size_t bytesReceived = 0;
    std::shared_ptr<rtc::WebSocket> socket = std::make_shared<rtc::WebSocket>();
    Road() {
        auto opened = std::make_shared<std::atomic<bool>>(false);
        socket->onOpen([opened] { *opened = true; });
        socket->onMessage([](rtc::Message) {});
        socket->onClosed([] {});
        socket->open(server.url());
        if (!server.waitForConnectionCount(1, 10s)) std::abort();
        while (!*opened)
            std::this_thread::yield();
    }
    ~Road() { socket->close(); }
};

// Up to 4 MiB, filled once: sizes come from the input, the bytes need not.
const std::vector<uint8_t>& accessUnits() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(4u << 20);
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = uint8_t(i * 131 + 7);
        return b;
    }();
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzzsupport::quietPrivateProcess();
    static auto road = std::make_unique<Road>();
    if (road->bytesReceived > (256u << 20)) road = std::make_unique<Road>();
    if (size < 13) return 0;
    // The ID length reaches past 255 (up to 511) so that refused lengths are tried too.
    const std::size_t idLength = data[0] + (data[1] & 1) * 256;
    const bool key = data[1] & 2;
    uint64_t timestamp = 0;
    for (int i = 0; i < 8; ++i)
        timestamp |= uint64_t(data[2 + i]) << (8 * i);
    const std::size_t auSize =
        (std::size_t(data[10]) | std::size_t(data[11]) << 8 | std::size_t(data[12] & 0x3f) << 16) %
        (accessUnits().size() + 1);
    std::string id(reinterpret_cast<const char*>(data + 13), std::min(size - 13, idLength));
    id.resize(idLength, 'v');

    Session session;
    session.viewerId = id;
    session.signalSocket = road->socket;
    const bool sent = sendRelayFrame(session, accessUnits().data(), auSize, key, timestamp);
    if (idLength > maxViewerIdBytes) {
        if (sent) std::abort();
        return 0;
    }
    if (!sent) return 0; // the socket's buffer is full: a frame is dropped, as for a slow viewer
    auto frame = road->server.waitForBinary(10s);
    if (frame) road->bytesReceived += frame->size();
    if (!frame || frame->size() != 1 + idLength + 10 + auSize) std::abort();
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame->data());
    if (bytes[0] != idLength || std::memcmp(bytes + 1, id.data(), idLength) != 0) std::abort();
    const uint8_t* header = bytes + 1 + idLength;
    if (header[0] != 1 || header[1] != (key ? 1 : 0)) std::abort();
    for (int i = 0; i < 8; ++i)
        if (header[2 + i] != uint8_t(timestamp >> (8 * i))) std::abort();
    if (std::memcmp(header + 10, accessUnits().data(), auSize) != 0) std::abort();
    return 0;
}
