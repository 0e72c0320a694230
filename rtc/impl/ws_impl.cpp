#include "rtc/impl/ws_impl.h"

#include "rtc/impl/log.h"
#include "rtc/impl/ws_connection.h"
#include "rtc/impl/ws_url.h"

#include <boost/asio/post.hpp>

#include <thread>

namespace rtc {

namespace net = boost::asio;

WebSocket::Impl::Impl(WebSocketConfiguration config) : config(std::move(config)) {}

WebSocket::Impl::~Impl() = default;

void WebSocket::Impl::open(const std::string& url) {
    State expected = State::Idle;
    if (!state.compare_exchange_strong(expected, State::Connecting)) return;
    work.emplace(ioc.get_executor());
    // Handlers capture the raw pointer: they only run inside run(), which holds a reference, and one
    // posted after the thread ended is simply destroyed with the io_context.
    net::post(ioc, [this, url] { start(url); });
    try {
        std::thread([self = shared_from_this()] { self->run(); }).detach();
    } catch (const std::exception&) {
        // No thread for this attempt: end it here, still exactly once.
        work.reset();
        done = true;
        state = State::Closed;
        deliver(&Callbacks::error, std::string("cannot start the WebSocket thread"));
        deliver(&Callbacks::closed);
        std::lock_guard lock(callbackMutex);
        callbacks = {};
    }
}

void WebSocket::Impl::run() {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (...) {
            impl::logException("[signal] WebSocket thread");
        }
        // A handler threw half-way: this attempt cannot be trusted any more.
        try {
            finish("internal error");
        } catch (...) {
            impl::logException("[signal] WebSocket thread: ending the connection failed");
        }
    }
}

void WebSocket::Impl::start(const std::string& url) {
    if (done) return;
    if (state.load() == State::Closing) return finish("");
    std::string reason;
    auto parsed = impl::parseWsUrl(url, reason);
    if (!parsed) return finish("invalid WebSocket URL: " + reason);
    try {
        connection = impl::makeWsConnection(*this, *parsed);
    } catch (const std::exception& e) {
        return finish(std::string("TLS setup failed: ") + e.what());
    }
    if (config.connectionTimeout.count() > 0) {
        connectTimer.expires_after(config.connectionTimeout);
        connectTimer.async_wait([this](const boost::system::error_code& ec) {
            if (!ec && !done) finish("connection timed out");
        });
    }
    connection->start();
}

void WebSocket::Impl::opened() {
    connectTimer.cancel();
    State expected = State::Connecting;
    if (!state.compare_exchange_strong(expected, State::Open)) {
        // close() came during the handshake.
        connection->close();
        return;
    }
    deliver(&Callbacks::open);
}

void WebSocket::Impl::received(Message message) {
    if (state.load() != State::Open) return;
    deliver(&Callbacks::message, std::move(message));
}

void WebSocket::Impl::close() {
    State s = state.load();
    while (s == State::Connecting || s == State::Open) {
        if (state.compare_exchange_weak(s, State::Closing)) {
            net::post(ioc, [this] { closeOnThread(); });
            return;
        }
    }
}

void WebSocket::Impl::closeOnThread() {
    if (done) return;
    if (!connection) return finish("");
    connection->close();
}

bool WebSocket::Impl::send(bool text, std::string data) {
    if (state.load() != State::Open) return false;
    if (config.maxMessageSize > 0 && data.size() > config.maxMessageSize) return false;
    bufferedBytes += data.size();
    net::post(ioc, [this, text, data = std::move(data)]() mutable {
        if (!done && connection) connection->send(text, std::move(data));
    });
    return true;
}

void WebSocket::Impl::finish(const std::string& error) {
    if (done) return;
    done = true;
    state = State::Closed;
    connectTimer.cancel();
    if (connection) connection->abort();
    if (!error.empty()) deliver(&Callbacks::error, error);
    deliver(&Callbacks::closed);
    // Released outside the lock: a callback may hold the last reference to its own socket.
    Callbacks released;
    {
        std::lock_guard lock(callbackMutex);
        std::swap(released, callbacks);
    }
    work.reset();
}

template <class... A, class... P>
void WebSocket::Impl::deliver(std::function<void(A...)> Callbacks::*slot, P&&... args) {
    std::function<void(A...)> fn;
    {
        std::lock_guard lock(callbackMutex);
        fn = callbacks.*slot;
    }
    if (!fn) return;
    try {
        fn(std::forward<P>(args)...);
    } catch (...) {
        impl::logException("[signal] exception in a WebSocket callback");
    }
}

} // namespace rtc
