#include "http_test_server.h"

#include <utility> // before Asio, whose awaitable header uses std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <mutex>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;

struct HttpTestServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::unique_ptr<asio::ssl::context> tls;
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::string, CannedReply> replies;
    std::map<std::string, int> hitCount;
    std::string userAgent;

    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            serve(std::move(socket));
            accept();
        });
    }

    template <class Stream> void answer(Stream& stream) {
        boost::system::error_code ec;
        asio::streambuf buf;
        asio::read_until(stream, buf, "\r\n\r\n", ec);
        if (ec) return;
        std::string request(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        const std::size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
        const std::string path = sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
        CannedReply r;
        {
            std::lock_guard lock(mutex);
            ++hitCount[path];
            const std::size_t ua = request.find("User-Agent: ");
            if (ua != std::string::npos)
                userAgent = request.substr(ua + 12, request.find("\r\n", ua) - ua - 12);
            auto it = replies.find(path);
            if (it != replies.end())
                r = it->second;
            else
                r = {404, "not here", "", 0};
        }
        const std::size_t length = std::max(r.announced, r.body.size());
        std::string out = "HTTP/1.1 " + std::to_string(r.status) +
                          " Canned\r\nContent-Length: " + std::to_string(length) +
                          "\r\nConnection: close\r\n" + r.headers + "\r\n" + r.body;
        asio::write(stream, asio::buffer(out), ec);
    }

    void serve(tcp::socket socket) {
        boost::system::error_code ec;
        if (!tls) {
            answer(socket);
            socket.shutdown(tcp::socket::shutdown_both, ec);
            return;
        }
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec) return; // a client that does not trust us hangs up here
        answer(stream);
        stream.shutdown(ec);
    }
};

HttpTestServer::HttpTestServer(const std::string& certFile, const std::string& keyFile) : impl(new Impl) {
    if (!certFile.empty()) {
        impl->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        impl->tls->use_certificate_chain_file(certFile);
        impl->tls->use_private_key_file(keyFile, asio::ssl::context::pem);
    }
    const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    impl->acceptor.open(local.protocol());
    impl->acceptor.bind(local);
    impl->acceptor.listen();
    impl->accept();
    impl->thread = std::thread([this] { impl->io.run(); });
}

HttpTestServer::~HttpTestServer() {
    asio::post(impl->io, [this] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
    });
    impl->io.stop();
    impl->thread.join();
}

void HttpTestServer::reply(const std::string& path, CannedReply r) {
    std::lock_guard lock(impl->mutex);
    impl->replies[path] = std::move(r);
}

std::string HttpTestServer::url(const std::string& path) const {
    return std::string(impl->tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(impl->acceptor.local_endpoint().port()) + path;
}

int HttpTestServer::hits(const std::string& path) const {
    std::lock_guard lock(impl->mutex);
    auto it = impl->hitCount.find(path);
    return it == impl->hitCount.end() ? 0 : it->second;
}

std::string HttpTestServer::lastUserAgent() const {
    std::lock_guard lock(impl->mutex);
    return impl->userAgent;
}
