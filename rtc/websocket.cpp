#include "rtc/websocket.h"

#include "rtc/impl/log.h"
#include "rtc/impl/ws_impl.h"

namespace rtc {

WebSocket::WebSocket(WebSocketConfiguration config) : impl(std::make_shared<Impl>(std::move(config))) {}

// The I/O thread keeps the insides alive until the attempt has ended; nothing here waits for it.
WebSocket::~WebSocket() {
    try {
        impl->close();
    } catch (...) {
        rtc::impl::logException("[signal] WebSocket close failed");
    }
}

void WebSocket::open(const std::string& url) {
    try {
        impl->open(url);
    } catch (...) {
        rtc::impl::logException("[signal] WebSocket open failed");
    }
}

void WebSocket::close() {
    impl->close();
}

bool WebSocket::send(std::string text) {
    return impl->send(true, std::move(text));
}

bool WebSocket::send(Binary data) {
    return impl->send(false, std::string(data.begin(), data.end()));
}

bool WebSocket::send(const uint8_t* data, std::size_t size) {
    if (!data && size) return false;
    return impl->send(false, std::string(reinterpret_cast<const char*>(data), size));
}

bool WebSocket::isOpen() const {
    return impl->currentState() == Impl::State::Open;
}

bool WebSocket::isClosed() const {
    auto s = impl->currentState();
    return s == Impl::State::Closed || s == Impl::State::Idle;
}

std::size_t WebSocket::bufferedAmount() const {
    return impl->buffered();
}

void WebSocket::onOpen(std::function<void()> callback) {
    impl->setCallback(&Impl::Callbacks::open, std::move(callback));
}

void WebSocket::onClosed(std::function<void()> callback) {
    impl->setCallback(&Impl::Callbacks::closed, std::move(callback));
}

void WebSocket::onError(std::function<void(std::string)> callback) {
    impl->setCallback(&Impl::Callbacks::error, std::move(callback));
}

void WebSocket::onMessage(std::function<void(Message)> callback) {
    impl->setCallback(&Impl::Callbacks::message, std::move(callback));
}

} // namespace rtc
