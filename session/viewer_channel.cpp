// Everything the host sends the current viewer through the server, and the viewer's binary data.
#include "session/session.h"

#include "app/json.h"
#include "tools/files/files.h"

#include <cstring>

namespace {

constexpr std::size_t relayBufferLimit = 2097152;
constexpr uint8_t relayFrameKind = 1;

std::shared_ptr<rtc::WebSocket> openSocketOf(const Session& session) {
    auto socket = session.signalSocket.lock();
    return socket && socket->isOpen() ? socket : nullptr;
}

// [n][viewer ID][payload...], reserved at its final size.
rtc::Binary envelope(const std::string& viewerId, std::size_t payloadSize) {
    rtc::Binary out;
    out.reserve(1 + viewerId.size() + payloadSize);
    out.push_back(static_cast<uint8_t>(viewerId.size()));
    out.insert(out.end(), viewerId.begin(), viewerId.end());
    return out;
}

} // namespace

bool sendToViewer(const nlohmann::json& message) {
    auto session = currentSession();
    return session && sendToViewerOf(*session, message);
}

bool sendToViewerOf(const Session& session, const nlohmann::json& message) {
    try {
        nlohmann::json wrapped = {{"type", "hmsg"}, {"to", session.viewerId}, {"data", message}};
        auto text = dumpCompact(wrapped);
        if (!text) return false;
        return session.whileCurrent([&] {
            auto socket = openSocketOf(session);
            return socket && socket->send(std::move(*text));
        });
    } catch (...) {
        return false;
    }
}

bool sendBinaryToViewer(const uint8_t* data, std::size_t size, std::size_t bufferLimit) {
    auto session = currentSession();
    return session && sendBinaryToViewerOf(*session, data, size, bufferLimit);
}

bool sendBinaryToViewerOf(const Session& session, const uint8_t* data, std::size_t size,
                          std::size_t bufferLimit) {
    try {
        if ((!data && size) || session.viewerId.size() > maxViewerIdBytes) return false;
        return session.whileCurrent([&] {
            auto socket = openSocketOf(session);
            if (!socket || socket->bufferedAmount() > bufferLimit) return false;
            rtc::Binary out = envelope(session.viewerId, size);
            out.insert(out.end(), data, data + size);
            return socket->send(std::move(out));
        });
    } catch (...) {
        return false;
    }
}

bool sendRelayFrame(Session& session, const uint8_t* data, std::size_t size, bool keyFrame,
                    uint64_t timestampUs) {
    try {
        if ((!data && size) || session.viewerId.size() > maxViewerIdBytes) return false;
        return session.whileCurrent([&] {
            auto socket = openSocketOf(session);
            if (!socket || socket->bufferedAmount() > relayBufferLimit) return false;
            rtc::Binary out = envelope(session.viewerId, 10 + size);
            out.push_back(relayFrameKind);
            out.push_back(keyFrame ? 1 : 0);
            for (int i = 0; i < 8; ++i)
                out.push_back(static_cast<uint8_t>(timestampUs >> (8 * i)));
            out.insert(out.end(), data, data + size);
            return socket->send(std::move(out));
        });
    } catch (...) {
        return false;
    }
}

std::size_t viewerBufferedAmount() {
    auto session = currentSession();
    return session ? bufferedAmountOf(*session) : 0;
}

std::size_t bufferedAmountOf(const Session& session) {
    try {
        auto socket = session.signalSocket.lock();
        return socket ? socket->bufferedAmount() : 0;
    } catch (...) {
        return 0;
    }
}

std::string currentViewerAccount() {
    auto session = currentSession();
    return session ? session->user : std::string();
}

void handleViewerBinary(const rtc::Binary& message) {
    if (message.empty()) return;
    std::size_t n = message[0];
    if (message.size() < n + 2) return;
    auto session = sessionOfViewer(std::string(reinterpret_cast<const char*>(message.data() + 1), n));
    if (!session) return;
    writeUploadChunk(session, message.data() + 1 + n, message.size() - n - 1);
}
