#include "rtc/rtc.h"

#include <stdexcept>

namespace rtc {
struct WebSocket::Impl {};
WebSocket::WebSocket(WebSocketConfiguration) {}
WebSocket::~WebSocket() = default;
void WebSocket::open(const std::string&) {}
void WebSocket::close() {}
bool WebSocket::send(std::string) { return false; }
bool WebSocket::send(Binary) { return false; }
bool WebSocket::send(const uint8_t*, std::size_t) { return false; }
bool WebSocket::isOpen() const { return false; }
bool WebSocket::isClosed() const { return true; }
std::size_t WebSocket::bufferedAmount() const { return 0; }
void WebSocket::onOpen(std::function<void()>) {}
void WebSocket::onClosed(std::function<void()>) {}
void WebSocket::onError(std::function<void(std::string)>) {}
void WebSocket::onMessage(std::function<void(Message)>) {}
} // namespace rtc
