// The WebSocket behind rtc::WebSocket: Boost.Beast over Asio and OpenSSL, one I/O thread per socket.
#pragma once

#include "rtc/websocket.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace rtc {

namespace impl {
struct WsConnection; // the Beast stream of one attempt, plain or TLS
}

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
    enum class State { Idle, Connecting, Open, Closing, Closed };

    explicit Impl(WebSocketConfiguration config);
    ~Impl();

    // Any thread.
    void open(const std::string& url);
    void close();
    bool send(bool text, std::string data);
    State currentState() const { return state.load(); }
    std::size_t buffered() const { return bufferedBytes.load(); }

    struct Callbacks {
        std::function<void()> open;
        std::function<void()> closed;
        std::function<void(std::string)> error;
        std::function<void(Message)> message;
    };
    template <class F> void setCallback(F Callbacks::*slot, F fn) {
        std::lock_guard lock(callbackMutex);
        callbacks.*slot = std::move(fn);
    }

    // I/O thread only, called by the connection.
    void opened();
    void received(Message message);
    void wrote(std::size_t bytes) { bufferedBytes -= bytes; }
    // Ends the attempt once: an error (empty when none) first, then onClosed; later calls do nothing.
    void finish(const std::string& error);
    bool finished() const { return done; }
    bool closeRequested() const { return state.load() == State::Closing; }

    const WebSocketConfiguration config;

    // Declared first so that it goes last: everything below may hold its handlers' objects.
    boost::asio::io_context ioc;

private:
    void run();
    void start(const std::string& url);
    void closeOnThread();
    template <class... A, class... P> void deliver(std::function<void(A...)> Callbacks::*slot, P&&... args);

    std::atomic<State> state{State::Idle};
    std::atomic<std::size_t> bufferedBytes{0};
    std::mutex callbackMutex;
    Callbacks callbacks;

    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::shared_ptr<impl::WsConnection> connection;
    boost::asio::steady_timer connectTimer{ioc};
    bool done = false;
};

} // namespace rtc
