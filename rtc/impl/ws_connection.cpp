#include "rtc/impl/ws_connection.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <deque>

namespace rtc::impl {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr std::chrono::milliseconds maxCloseWait{5000};
constexpr std::size_t readChunk = 64 * 1024;

std::string tlsErrorText(const beast::error_code& ec, SSL* ssl) {
    std::string text = ec.message();
    long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    return text;
}

// The peer went away without a closing handshake (TCP end or reset, TLS cut short).
bool peerWentAway(const beast::error_code& ec) {
    return ec == net::error::eof || ec == net::error::connection_reset ||
           ec == net::error::connection_aborted || ec == net::error::broken_pipe ||
           ec == ssl::error::stream_truncated;
}

template <class Ws>
class Connection final : public WsConnection, public std::enable_shared_from_this<Connection<Ws>> {
    static constexpr bool isTls = std::is_same_v<Ws, TlsStream>;

public:
    Connection(WebSocket::Impl& owner, WsUrl url, std::unique_ptr<ssl::context> tls)
        : owner(owner), url(std::move(url)), tls(std::move(tls)), resolver(owner.ioc), pingTimer(owner.ioc),
          closeTimer(owner.ioc) {
        if constexpr (isTls) {
            ws = std::make_unique<Ws>(owner.ioc, *this->tls);
            SSL* handle = ws->next_layer().native_handle();
            // SNI carries names only, never address literals.
            if (!this->url.hostIsIp) SSL_set_tlsext_host_name(handle, this->url.host.c_str());
            if (!owner.config.disableTlsVerification) {
                if (this->url.hostIsIp)
                    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), this->url.host.c_str());
                else
                    SSL_set1_host(handle, this->url.host.c_str());
            }
        } else {
            ws = std::make_unique<Ws>(owner.ioc);
        }
    }

    void start() override {
        resolver.async_resolve(
            url.host, url.port,
            [self = this->shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
                if (self->owner.finished()) return;
                if (ec) return self->owner.finish("cannot resolve " + self->url.host + ": " + ec.message());
                self->connect(r);
            });
    }

    void send(bool text, std::string data) override {
        if (owner.finished() || closeSent) return;
        queue.emplace_back(text, std::move(data));
        writeNext();
    }

    void close() override {
        if (!handshakeDone) return owner.finish("");
        if (closing) return;
        closing = true;
        pingTimer.cancel();
        auto limit = owner.config.connectionTimeout.count() > 0
                         ? std::min(owner.config.connectionTimeout, maxCloseWait)
                         : maxCloseWait;
        closeTimer.expires_after(limit);
        closeTimer.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (!ec && !self->owner.finished()) self->owner.finish("");
        });
        writeNext();
    }

    void abort() override {
        beast::error_code ec;
        resolver.cancel();
        pingTimer.cancel();
        closeTimer.cancel();
        beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(*ws).close();
    }

private:
    void connect(const tcp::resolver::results_type& endpoints) {
        beast::get_lowest_layer(*ws).async_connect(
            endpoints, [self = this->shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
                if (self->owner.finished()) return;
                if (ec)
                    return self->owner.finish("cannot connect to " + self->url.host + ": " + ec.message());
                if constexpr (isTls)
                    self->tlsHandshake();
                else
                    self->wsHandshake();
            });
    }

    void tlsHandshake() {
        ws->next_layer().async_handshake(
            ssl::stream_base::client, [self = this->shared_from_this()](beast::error_code ec) {
                if (self->owner.finished()) return;
                if (ec)
                    return self->owner.finish("TLS handshake failed: " +
                                              tlsErrorText(ec, self->ws->next_layer().native_handle()));
                self->wsHandshake();
            });
    }

    void wsHandshake() {
        ws->set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "tovrex"); }));
        ws->read_message_max(owner.config.maxMessageSize);
        // Any control frame (pong, ping, close) counts as a sign of life.
        ws->control_callback(
            [this](websocket::frame_type, beast::string_view) { lastReceived = Clock::now(); });
        ws->async_handshake(url.hostHeader, url.target,
                            [self = this->shared_from_this()](beast::error_code ec) {
                                if (self->owner.finished()) return;
                                if (ec)
                                    return self->owner.finish("WebSocket handshake failed: " + ec.message());
                                self->handshakeDone = true;
                                self->lastReceived = Clock::now();
                                self->read();
                                self->schedulePing();
                                self->owner.opened();
                                if (!self->owner.finished()) self->writeNext();
                            });
    }

    void read() {
        ws->async_read_some(
            readBuffer, readChunk, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                if (self->owner.finished()) return;
                if (ec) return self->readFailed(ec);
                self->lastReceived = Clock::now();
                if (self->ws->is_message_done()) {
                    auto data = static_cast<const std::uint8_t*>(self->readBuffer.data().data());
                    std::size_t size = self->readBuffer.size();
                    Message m = self->ws->got_text()
                                    ? Message(std::string(reinterpret_cast<const char*>(data), size))
                                    : Message(Binary(data, data + size));
                    self->readBuffer.clear();
                    self->owner.received(std::move(m));
                    if (self->owner.finished()) return;
                }
                self->read();
            });
    }

    void readFailed(const beast::error_code& ec) {
        // A server that drops the connection after the open has closed it, like one that says so.
        if (ec == websocket::error::closed || closing || owner.closeRequested() || peerWentAway(ec))
            return owner.finish("");
        if (ec == websocket::error::message_too_big)
            return owner.finish("received message exceeds the maximum size");
        owner.finish("connection lost: " + ec.message());
    }

    void writeNext() {
        if (writing || !handshakeDone || owner.finished()) return;
        if (queue.empty()) {
            if (closing && !closeSent) sendClose();
            return;
        }
        writing = true;
        ws->text(queue.front().first);
        ws->async_write(net::buffer(queue.front().second),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            self->writing = false;
                            std::size_t size = self->queue.front().second.size();
                            self->queue.pop_front();
                            if (self->owner.finished()) return;
                            if (ec) return self->writeFailed(ec);
                            self->owner.wrote(size);
                            self->writeNext();
                        });
    }

    void writeFailed(const beast::error_code& ec) {
        owner.finish(closing || peerWentAway(ec) ? "" : "send failed: " + ec.message());
    }

    void sendClose() {
        closeSent = true;
        ws->async_close(websocket::close_code::normal,
                        [self = this->shared_from_this()](beast::error_code ec) {
                            // Success: the read loop sees the peer's close frame and finishes.
                            if (ec && !self->owner.finished()) self->owner.finish("");
                        });
    }

    void schedulePing() {
        if (owner.config.pingInterval.count() <= 0) return;
        pingTimer.expires_after(owner.config.pingInterval);
        pingTimer.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec || self->owner.finished() || self->closing) return;
            self->pingTick();
        });
    }

    // A peer that sends nothing for a whole interval after a ping is gone. A ping held up behind a
    // write that cannot drain counts the same: nothing comes back either way.
    void pingTick() {
        if (pingOutstanding && lastReceived < pingRequested)
            return owner.finish("connection timed out: no answer to ping");
        pingOutstanding = true;
        pingRequested = Clock::now();
        if (!pingInFlight) {
            pingInFlight = true;
            ws->async_ping(
                {}, [self = this->shared_from_this()](beast::error_code) { self->pingInFlight = false; });
        }
        schedulePing();
    }

    WebSocket::Impl& owner;
    WsUrl url;
    std::unique_ptr<ssl::context> tls; // outlives the stream
    tcp::resolver resolver;
    std::unique_ptr<Ws> ws;
    beast::flat_buffer readBuffer;
    std::deque<std::pair<bool, std::string>> queue;
    net::steady_timer pingTimer;
    net::steady_timer closeTimer;
    Clock::time_point lastReceived{};
    Clock::time_point pingRequested{};
    bool handshakeDone = false;
    bool writing = false;
    bool closing = false;
    bool closeSent = false;
    bool pingInFlight = false;
    bool pingOutstanding = false;
};

std::unique_ptr<ssl::context> makeTlsContext(const WebSocketConfiguration& config) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    if (config.disableTlsVerification) {
        ctx->set_verify_mode(ssl::verify_none);
        return ctx;
    }
    ctx->set_verify_mode(ssl::verify_peer);
    if (config.caCertificatePemFile)
        ctx->load_verify_file(*config.caCertificatePemFile);
    else
        ctx->set_default_verify_paths();
    return ctx;
}

} // namespace

std::shared_ptr<WsConnection> makeWsConnection(WebSocket::Impl& owner, const WsUrl& url) {
    if (url.secure) return std::make_shared<Connection<TlsStream>>(owner, url, makeTlsContext(owner.config));
    return std::make_shared<Connection<PlainStream>>(owner, url, nullptr);
}

} // namespace rtc::impl
