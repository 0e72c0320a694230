/*
 * Runs a WebSocket server, plain or TLS, on a thread of its own for tests to connect to and steer.
 * An accepted socket goes through the optional TLS handshake and the HTTP upgrade request, then
 * becomes a client whose read loop records messages and whose queue sends them. Socket work
 * happens on the server thread: calls from a test are posted to it, while counters, messages,
 * hooks and the client map are shared under one mutex. Waiting methods sleep on a condition
 * variable that is signalled as those change. The mode decides how far a new connection gets.
 */
#include "support/ws_test_server.h"

#include "support/test_certs.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace testsupport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// A TCP stream whose reads can be held back, so that a paused client gets no pongs and its
// messages stay in the kernel buffers.
class PausableStream {
public:
    using executor_type = beast::tcp_stream::executor_type;
    using lowest_layer_type = tcp::socket;

    explicit PausableStream(tcp::socket socket) : next(std::move(socket)) {}

    executor_type get_executor() noexcept { return next.get_executor(); }
    beast::tcp_stream& next_layer() noexcept { return next; }
    const beast::tcp_stream& next_layer() const noexcept { return next; }
    lowest_layer_type& lowest_layer() noexcept { return next.socket(); }
    const lowest_layer_type& lowest_layer() const noexcept { return next.socket(); }

    // Unpausing releases the held read, if there is one. The slot is emptied before resume runs,
    // so a read held later cannot collide with the one being released.
    void setPaused(bool value) {
        paused = value;
        if (!paused && pending) std::exchange(pending, nullptr)->resume(*this);
    }
    // Fails a held read, so a dropped connection's operations finish.
    void abortPending() {
        if (pending) std::exchange(pending, nullptr)->abort(next);
    }

    template <class Buffers, class Handler> auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return net::async_initiate<Handler, void(beast::error_code, std::size_t)>(
            [this](auto&& h, const Buffers& b) {
                using H = std::decay_t<decltype(h)>;
                // While paused the socket is not touched at all: the handler and its buffers are
                // parked and the caller simply sees a read that takes long.
                if (paused) {
                    pending = std::make_unique<Held<H, Buffers>>(std::move(h), b);
                    return;
                }
                startRead<H>(b, std::move(h));
            },
            handler, buffers);
    }
    template <class Buffers, class Handler> auto async_write_some(const Buffers& buffers, Handler&& handler) {
        return next.async_write_some(buffers, std::forward<Handler>(handler));
    }
    template <class Buffers> std::size_t read_some(const Buffers& b) { return next.read_some(b); }
    template <class Buffers> std::size_t read_some(const Buffers& b, beast::error_code& ec) {
        return next.read_some(b, ec);
    }
    template <class Buffers> std::size_t write_some(const Buffers& b) { return next.write_some(b); }
    template <class Buffers> std::size_t write_some(const Buffers& b, beast::error_code& ec) {
        return next.write_some(b, ec);
    }

private:
    // Hides the handler and buffer types, which differ between calls, so that one pointer can hold
    // whichever read is waiting.
    struct HeldBase {
        virtual ~HeldBase() = default;
        virtual void resume(PausableStream& s) = 0;
        virtual void abort(beast::tcp_stream& s) = 0;
    };
    // A read not started yet, or one that completed while paused (its result is held back).
    template <class H, class B> struct Held : HeldBase {
        Held(H h, const B& b) : handler(std::move(h)), buffers(b) {}
        // A read that never started is started now. One that had finished gets its stored result,
        // error or byte count, and its bytes are already in the caller's buffers. Posting keeps
        // the handler from running inside setPaused.
        void resume(PausableStream& s) override {
            if (!done) {
                s.startRead<H>(buffers, std::move(handler));
                return;
            }
            net::post(s.next.get_executor(), beast::bind_front_handler(std::move(handler), result, bytes));
        }
        // Discards a stored result as well: the handler gets operation_aborted and zero bytes in
        // either case.
        void abort(beast::tcp_stream& s) override {
            net::post(
                s.get_executor(),
                beast::bind_front_handler(std::move(handler), net::error::operation_aborted, std::size_t(0)));
        }
        H handler;
        // Copies the buffer sequence, which only describes the memory. The memory itself belongs
        // to the caller and must outlive the held read.
        B buffers;
        bool done = false;
        beast::error_code result;
        std::size_t bytes = 0;
    };

    // A read already under way when the pause starts must not reach the WebSocket layer either.
    template <class H, class B> void startRead(const B& b, H h) {
        // Taken before h is moved into the lambda. Binding it keeps the completion on the executor
        // the caller's handler asked for, here the connection's strand.
        auto ex = net::get_associated_executor(h, next.get_executor());
        next.async_read_some(b, net::bind_executor(ex, [this, b, h = std::move(h)](beast::error_code ec,
                                                                                   std::size_t n) mutable {
                                 // The flag is tested when the read completes, not when it starts,
                                 // so a pause set in between still holds the result back.
                                 if (!paused) return h(ec, n);
                                 auto held = std::make_unique<Held<H, B>>(std::move(h), b);
                                 held->done = true;
                                 held->result = ec;
                                 held->bytes = n;
                                 pending = std::move(held);
                             }));
    }

    beast::tcp_stream next;
    bool paused = false;
    std::unique_ptr<HeldBase> pending;
};

// Beast finds teardown and async_teardown by argument-dependent lookup on the stream's type, so
// they must stay in the same namespace as PausableStream. Both pass the work on to the plain TCP
// socket.
[[maybe_unused]] void teardown(beast::role_type role, PausableStream& s, beast::error_code& ec) {
    beast::websocket::teardown(role, s.next_layer().socket(), ec);
}
template <class Handler> void async_teardown(beast::role_type role, PausableStream& s, Handler&& handler) {
    beast::websocket::async_teardown(role, s.next_layer().socket(), std::forward<Handler>(handler));
}

using PlainWs = websocket::stream<PausableStream>;
using TlsWs = websocket::stream<beast::ssl_stream<PausableStream>>;

// Reaches the pausable layer under either kind of WebSocket: directly below a plain one, and below
// the TLS layer for the other. Pausing under TLS holds back the encrypted bytes.
PausableStream& pausable(PlainWs& ws) {
    return ws.next_layer();
}
PausableStream& pausable(TlsWs& ws) {
    return ws.next_layer().next_layer();
}

// Common face of plain and TLS clients, so that one map can hold both. The id is 0 until
// registerClient assigns one, and assigned ids start at 1.
struct ClientBase {
    virtual ~ClientBase() = default;
    virtual void send(bool text, std::string data) = 0;
    virtual void close(std::uint16_t code) = 0;
    virtual void drop() = 0;
    virtual void setPaused(bool paused) = 0;
    int id = 0;
};

} // namespace

struct WsTestServer::Impl {
    net::io_context ioc;
    // Keeps the thread alive while nothing listens.
    net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
    Options options;
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor{ioc};
    std::uint16_t port = 0;
    std::thread thread;
    std::thread::id threadId;

    // Guards the members from here down to the hooks. Hooks are copied under it but called without
    // it, so a hook may use the server's own methods.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<WsMessage> received;
    // Runs parallel to received: entry i tells whether waitFor has already handed out message i.
    // The two must grow together.
    std::vector<bool> consumed;
    int tcpCount = 0;
    int wsCount = 0;
    int nextId = 0;
    std::string lastTarget;
    Mode mode = Mode::Normal;
    std::map<int, std::shared_ptr<ClientBase>> clients;
    std::function<void(int, const std::string&)> connectHook;
    std::function<void(const WsMessage&)> messageHook;
    std::function<void(int)> disconnectHook;

    // Server thread only.
    bool reading = true;
    // Sockets accepted in NoHandshake mode. Holding them keeps the connections open although
    // nothing is ever read or answered.
    std::vector<std::shared_ptr<tcp::socket>> silent;

    // Runs fn on the server thread and returns when it is done, which is why capturing locals by
    // reference is fine. Called from the server thread itself, for example in a hook, it runs fn
    // directly, since waiting there for a posted job would block the very thread that has to run
    // it.
    void runOnServer(const std::function<void()>& fn) {
        if (std::this_thread::get_id() == threadId) return fn();
        std::promise<void> done;
        net::post(ioc, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    bool listen() {
        beast::error_code ec;
        // The first call uses port 0, so the system picks a free port, which is stored below. A
        // later call after stopListening binds that same port again, and URLs handed out earlier
        // stay valid.
        tcp::endpoint ep(net::ip::make_address(options.address), port);
        acceptor.open(ep.protocol(), ec);
        // Lets the port be bound again while earlier connections on it are still winding down.
        if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(ep, ec);
        if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            // Closed again after a failure, so that a later attempt can open it from scratch.
            acceptor.close(ec);
            return false;
        }
        port = acceptor.local_endpoint().port();
        accept();
        return true;
    }

    void accept() {
        // Each connection gets its own strand, which keeps its handlers from overlapping.
        // Accepting goes on until the acceptor is closed.
        acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
            if (ec) return; // closed by stopListening or shutdown
            onAccepted(std::move(socket));
            if (acceptor.is_open()) accept();
        });
    }

    void onAccepted(tcp::socket socket);
    template <class Ws> void startClient(std::shared_ptr<Ws> ws);

    // Hooks run before the change is visible to the waiters, so a test that saw it also sees what
    // the hook did.
    void record(WsMessage message) {
        std::function<void(const WsMessage&)> hook;
        {
            std::lock_guard lock(mutex);
            hook = messageHook;
        }
        // A hook that throws leaves the message unrecorded, because the exception passes the push
        // below. Client::read catches it.
        if (hook) hook(message);
        {
            std::lock_guard lock(mutex);
            received.push_back(std::move(message));
            consumed.push_back(false);
        }
        changed.notify_all();
    }

    // Before the handshake answer goes out, so sends made as soon as the client sees it open find it.
    void registerClient(const std::shared_ptr<ClientBase>& client, const std::string& target) {
        std::lock_guard lock(mutex);
        // The map's shared pointer keeps the client alive until removeClient. From here it can be
        // found and sent to, although wsCount rises only once the handshake is answered.
        client->id = ++nextId;
        clients[client->id] = client;
        lastTarget = target;
    }

    void connected(int id, const std::string& target) {
        std::function<void(int, const std::string&)> hook;
        {
            std::lock_guard lock(mutex);
            hook = connectHook;
        }
        if (hook) hook(id, target);
        {
            std::lock_guard lock(mutex);
            ++wsCount;
        }
        changed.notify_all();
    }

    void removeClient(int id) {
        std::function<void(int)> hook;
        {
            std::lock_guard lock(mutex);
            // A dropped client usually comes here twice, first from the drop and then from its
            // failed read. The second call finds no entry and returns, so the hook runs once per
            // client. It also runs for a client whose handshake answer failed and for which the
            // connect hook never ran.
            if (!clients.count(id)) return;
            hook = disconnectHook;
        }
        if (hook) hook(id);
        {
            std::lock_guard lock(mutex);
            clients.erase(id);
        }
        changed.notify_all();
    }

    std::shared_ptr<ClientBase> findClient(int connection) const {
        std::lock_guard lock(mutex);
        if (clients.empty()) return nullptr;
        // 0 means the newest client still present, as the map is ordered by rising id. With
        // clients 1, 2 and 3 registered and 3 gone, this returns 2.
        if (connection == 0) return clients.rbegin()->second;
        auto it = clients.find(connection);
        return it == clients.end() ? nullptr : it->second;
    }
};

namespace {

// One WebSocket connection. Its asynchronous handlers capture a shared pointer to it, so it
// outlives its removal from the map until the last of them has run. It must be created through
// make_shared for that to work. Its fields are touched on the connection's strand, which is why
// the public calls post their work.
template <class Ws> class Client : public ClientBase, public std::enable_shared_from_this<Client<Ws>> {
public:
    Client(WsTestServer::Impl& server, std::shared_ptr<Ws> ws, bool deaf, bool dropAtOnce)
        : server(server), ws(std::move(ws)), deaf(deaf), dropAtOnce(dropAtOnce) {}

    void start(const http::request<http::string_body>& request) {
        ws->text(true);
        ws->read_message_max(server.options.maxMessageSize);
        // Without automatic fragmentation each queued message goes out as a single frame.
        ws->auto_fragment(false);
        // Copied because target() is only a view into the request, which may be gone when the
        // accept handler runs.
        std::string target(request.target());
        server.registerClient(this->shared_from_this(), target);
        ws->async_accept(request, [self = this->shared_from_this(), target](beast::error_code ec) {
            if (ec) return self->dropNow();
            self->accepted = true;
            // Paused before connected() wakes the waiters, so a test that has seen the connection
            // does not find it still reading. This also covers clients that arrive while
            // setReading(false) is in force.
            if (self->deaf || !self->server.reading) pausable(*self->ws).setPaused(true);
            self->server.connected(self->id, target);
            // Dropped only after it was counted, so waitForConnectionCount sees such a connection
            // too.
            if (self->dropAtOnce) return self->dropNow();
            self->read();
            // Starts on messages queued before the handshake was answered, then carries out a
            // close requested that early.
            self->writeNext();
            if (self->closeCode) self->closeNow(*self->closeCode);
        });
    }

    void send(bool text, std::string data) override {
        // The queue is changed on the strand only. Posts from one thread run in order, so messages
        // leave in the order they were sent.
        net::post(ws->get_executor(),
                  [self = this->shared_from_this(), text, data = std::move(data)]() mutable {
                      self->out.emplace_back(text, std::move(data));
                      self->writeNext();
                  });
    }

    void close(std::uint16_t code) override {
        net::post(ws->get_executor(), [self = this->shared_from_this(), code] { self->closeNow(code); });
    }

    void closeNow(std::uint16_t code) {
        if (!accepted) {
            closeCode = code; // once the handshake is answered
            return;
        }
        // Beast allows one close per stream, so repeated requests stop here. The flag also stops
        // writeNext from starting further queued messages and setPaused from pausing again.
        if (closing) return;
        closing = true;
        deaf = false;
        pausable(*ws).setPaused(false); // the close handshake needs reading
        // Applies to socket operations started from here on, so they fail if they take longer than
        // 5 seconds.
        beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(5));
        // The handler has nothing to do: the client's outstanding read fails when the connection
        // ends, and that removes the client.
        ws->async_close(websocket::close_reason(code),
                        [self = this->shared_from_this()](beast::error_code) {});
    }

    void drop() override {
        net::post(ws->get_executor(), [self = this->shared_from_this()] { self->dropNow(); });
    }

    void setPaused(bool paused) override {
        net::post(ws->get_executor(), [self = this->shared_from_this(), paused] {
            // A deaf client stays paused whatever the test sets, and a closing one must keep
            // reading to finish the close handshake.
            if (!self->deaf && !self->closing) pausable(*self->ws).setPaused(paused);
        });
    }

private:
    // Ends the connection without a WebSocket close frame, as a lost network link would look to
    // the peer. It may run more than once: the socket errors are ignored and removeClient accepts
    // an id that is gone.
    void dropNow() {
        beast::error_code ec;
        beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(*ws).socket().close(ec);
        // A held read's handler owns this client, which in turn owns the stream holding it. Left
        // in place, the two would keep each other alive.
        pausable(*ws).abortPending();
        server.removeClient(id);
    }

    void read() {
        ws->async_read(buffer, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->dropNow();
                return;
            }
            WsMessage m{self->ws->got_text(), beast::buffers_to_string(self->buffer.data()), self->id};
            // Emptied after each message, since async_read appends to the buffer and the next
            // message would otherwise start with this one.
            self->buffer.consume(self->buffer.size());
            // An exception from the message hook is swallowed here so that the next read is still
            // started. Otherwise this client would stop receiving.
            try {
                self->server.record(std::move(m));
            } catch (...) {
            }
            self->read();
        });
    }

    void writeNext() {
        // Beast permits one write at a time, so the queue is sent one by one. With A, B and C
        // queued, A is written, and its completion removes it and starts B. A send during that
        // time only adds to the queue.
        if (!accepted || writing || out.empty() || closing) return;
        writing = true;
        ws->text(out.front().first);
        // The write refers to the string in place, so the entry is popped only on completion.
        // Appending to a deque does not move the elements already in it.
        ws->async_write(net::buffer(out.front().second),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            self->writing = false;
                            self->out.pop_front();
                            if (ec) return;
                            self->writeNext();
                        });
    }

    WsTestServer::Impl& server;
    std::shared_ptr<Ws> ws;
    beast::flat_buffer buffer;
    std::deque<std::pair<bool, std::string>> out;
    bool accepted = false;
    std::optional<std::uint16_t> closeCode;
    bool writing = false;
    bool closing = false;
    bool deaf = false;
    bool dropAtOnce = false;
};

// Keeps the stream, buffer and request alive while the upgrade request is read. The completion
// handler holds the last reference.
template <class Ws> struct Handshake {
    std::shared_ptr<Ws> ws;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
};

} // namespace

template <class Ws> void WsTestServer::Impl::startClient(std::shared_ptr<Ws> ws) {
    Mode m;
    {
        // The mode is read again here, so a change made after the TCP accept, for instance during
        // the TLS handshake, still decides between Deaf, DropAfterHandshake and normal.
        std::lock_guard lock(mutex);
        m = mode;
    }
    auto hs = std::make_shared<Handshake<Ws>>();
    hs->ws = std::move(ws);
    http::async_read(
        hs->ws->next_layer(), hs->buffer, hs->request, [this, hs, m](beast::error_code ec, std::size_t) {
            // A failed read or a request that is no WebSocket upgrade ends here. Releasing hs
            // closes the socket, and no client was registered, so no hook runs.
            if (ec || !websocket::is_upgrade(hs->request)) return;
            auto client =
                std::make_shared<Client<Ws>>(*this, hs->ws, m == Mode::Deaf, m == Mode::DropAfterHandshake);
            client->start(hs->request);
        });
}

void WsTestServer::Impl::onAccepted(tcp::socket socket) {
    Mode m;
    {
        std::lock_guard lock(mutex);
        // Counted before the mode is looked at, so connections that are closed at once or never
        // answered are included.
        ++tcpCount;
        m = mode;
    }
    changed.notify_all();
    if (m == Mode::CloseAtAccept) {
        beast::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        return;
    }
    if (m == Mode::NoHandshake) {
        silent.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        return;
    }
    if (!tls) {
        startClient(std::make_shared<PlainWs>(PausableStream(std::move(socket))));
        return;
    }
    auto ws = std::make_shared<TlsWs>(PausableStream(std::move(socket)), *tls);
    // If TLS fails, for example because the peer rejects the certificate, the last reference to ws
    // goes and the socket closes. Such a connection shows in tcpCount but not in wsCount.
    ws->next_layer().async_handshake(ssl::stream_base::server, [this, ws](beast::error_code ec) {
        if (!ec) startClient(ws);
    });
}

WsTestServer::WsTestServer() : WsTestServer(Options{}) {}

WsTestServer::WsTestServer(Options options) : impl(std::make_shared<Impl>()) {
    impl->options = std::move(options);
    impl->mode = impl->options.mode;
    if (impl->options.tls) {
        if (impl->options.certPem.empty()) {
            impl->options.certPem = testCerts().serverPem;
            impl->options.keyPem = testCerts().serverKey;
        }
        impl->tls.emplace(ssl::context::tls_server);
        impl->tls->use_certificate_chain_file(impl->options.certPem);
        impl->tls->use_private_key_file(impl->options.keyPem, ssl::context::pem);
    }
    // Listening starts before the thread does, so the port is known and clients can connect as
    // soon as the constructor returns. They wait in the system's backlog until the thread accepts
    // them.
    if (!impl->listen()) throw std::runtime_error("WsTestServer: cannot listen on " + impl->options.address);
    impl->thread = std::thread([i = impl.get()] {
        // An exception from a handler, such as a throwing hook, leaves run(). The loop enters it
        // again so the other connections go on. It returns normally only after the destructor
        // stops the context.
        for (;;) {
            try {
                i->ioc.run();
                return;
            } catch (...) {
            }
        }
    });
    impl->threadId = impl->thread.get_id();
}

// Must not run on the server thread, for example from a hook, because it joins that thread.
WsTestServer::~WsTestServer() {
    impl->runOnServer([i = impl.get()] {
        beast::error_code ec;
        i->acceptor.close(ec);
        for (auto& s : i->silent)
            s->close(ec);
        i->silent.clear();
        std::map<int, std::shared_ptr<ClientBase>> clients;
        {
            std::lock_guard lock(i->mutex);
            clients = i->clients;
            // Cleared before the drops, so no hook calls into a test object that is already being
            // torn down.
            i->connectHook = nullptr;
            i->messageHook = nullptr;
            i->disconnectHook = nullptr;
        }
        for (auto& [id, c] : clients)
            c->drop();
    });
    // Let the drops run, then stop.
    net::post(impl->ioc, [i = impl.get()] { net::post(i->ioc, [i] { i->ioc.stop(); }); });
    impl->thread.join();
    std::lock_guard lock(impl->mutex);
    impl->clients.clear();
}

std::uint16_t WsTestServer::port() const {
    return impl->port;
}

// An IPv6 address needs brackets: "::1" on port 5000 gives "[::1]:5000". Otherwise a TLS server is
// addressed as "localhost", a name its default certificate carries, and a plain one by its
// listening address.
std::string WsTestServer::url(const std::string& target) const {
    std::string host = impl->options.address.find(':') != std::string::npos
                           ? "[" + impl->options.address + "]"
                       : impl->tls ? "localhost"
                                   : impl->options.address;
    return (impl->tls ? "wss://" : "ws://") + host + ":" + std::to_string(impl->port) + target;
}

// Affects connections that have yet to reach the points where the mode is read. Clients already
// open keep their behaviour.
void WsTestServer::setMode(Mode mode) {
    std::lock_guard lock(impl->mutex);
    impl->mode = mode;
}

void WsTestServer::onConnect(std::function<void(int, const std::string&)> hook) {
    std::lock_guard lock(impl->mutex);
    impl->connectHook = std::move(hook);
}
void WsTestServer::onMessage(std::function<void(const WsMessage&)> hook) {
    std::lock_guard lock(impl->mutex);
    impl->messageHook = std::move(hook);
}
void WsTestServer::onDisconnect(std::function<void(int)> hook) {
    std::lock_guard lock(impl->mutex);
    impl->disconnectHook = std::move(hook);
}

// Returns the whole record in order of arrival, including messages a wait has already consumed.
std::vector<WsMessage> WsTestServer::messages() const {
    std::lock_guard lock(impl->mutex);
    return impl->received;
}

std::size_t WsTestServer::messageCount() const {
    std::lock_guard lock(impl->mutex);
    return impl->received.size();
}

bool WsTestServer::waitForMessageCount(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl->mutex);
    return impl->changed.wait_for(lock, timeout, [&] { return impl->received.size() >= count; });
}

// Returns the first unconsumed match and marks it consumed, including messages that came before
// the call. With A, B and C received, waiting for B leaves A and C for later waits. The predicate
// runs with the mutex held, so it must not call methods of this server that lock it.
std::optional<WsMessage> WsTestServer::waitFor(const std::function<bool(const WsMessage&)>& pred,
                                               std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl->mutex);
    // Kept across wake-ups, so within one call each message is offered to the predicate at most
    // once.
    std::size_t scanned = 0;
    std::optional<WsMessage> found;
    impl->changed.wait_for(lock, timeout, [&] {
        for (; scanned < impl->received.size(); ++scanned) {
            if (impl->consumed[scanned] || !pred(impl->received[scanned])) continue;
            impl->consumed[scanned] = true;
            found = impl->received[scanned];
            return true;
        }
        return false;
    });
    return found;
}

std::optional<std::string> WsTestServer::waitForText(const std::function<bool(const std::string&)>& pred,
                                                     std::chrono::milliseconds timeout) {
    auto m = waitFor([&](const WsMessage& m) { return m.text && pred(m.data); }, timeout);
    if (!m) return std::nullopt;
    return m->data;
}

std::optional<std::string> WsTestServer::waitForText(std::chrono::milliseconds timeout) {
    return waitForText([](const std::string&) { return true; }, timeout);
}

std::optional<std::string> WsTestServer::waitForBinary(std::chrono::milliseconds timeout) {
    auto m = waitFor([](const WsMessage& m) { return !m.text; }, timeout);
    if (!m) return std::nullopt;
    return m->data;
}

std::optional<nlohmann::json>
WsTestServer::waitForJson(const std::function<bool(const nlohmann::json&)>& pred,
                          std::chrono::milliseconds timeout) {
    std::optional<nlohmann::json> out;
    waitFor(
        [&](const WsMessage& m) {
            if (!m.text) return false;
            // Parsing without exceptions yields a discarded value for invalid text. That is no
            // object, so the message is passed over and stays unconsumed.
            auto j = nlohmann::json::parse(m.data, nullptr, false);
            if (!j.is_object() || !pred(j)) return false;
            out = std::move(j);
            return true;
        },
        timeout);
    return out;
}

std::optional<nlohmann::json> WsTestServer::waitForType(const std::string& type,
                                                        std::chrono::milliseconds timeout) {
    return waitForJson(
        [&](const nlohmann::json& j) {
            auto it = j.find("type");
            // The string check comes first because get would throw for a "type" of another kind.
            return it != j.end() && it->is_string() && it->get<std::string>() == type;
        },
        timeout);
}

// True means that a client was found and the message queued, not that it was delivered. The other
// send, close and drop calls report in the same way.
bool WsTestServer::sendText(const std::string& text, int connection) {
    auto c = impl->findClient(connection);
    if (c) c->send(true, text);
    return c != nullptr;
}

bool WsTestServer::sendJson(const nlohmann::json& message, int connection) {
    return sendText(message.dump(), connection);
}

bool WsTestServer::sendBinary(const std::string& bytes, int connection) {
    auto c = impl->findClient(connection);
    if (c) c->send(false, bytes);
    return c != nullptr;
}

bool WsTestServer::sendBinary(const std::vector<std::uint8_t>& bytes, int connection) {
    return sendBinary(std::string(bytes.begin(), bytes.end()), connection);
}

bool WsTestServer::closeClient(std::uint16_t code, int connection) {
    auto c = impl->findClient(connection);
    if (c) c->close(code);
    return c != nullptr;
}

bool WsTestServer::dropClient(int connection) {
    auto c = impl->findClient(connection);
    if (c) c->drop();
    return c != nullptr;
}

void WsTestServer::setReading(bool reading) {
    impl->runOnServer([&] {
        // Set before the existing clients are told, and read by those that finish their handshake
        // later.
        impl->reading = reading;
        std::map<int, std::shared_ptr<ClientBase>> clients;
        {
            std::lock_guard lock(impl->mutex);
            clients = impl->clients;
        }
        for (auto& [id, c] : clients)
            c->setPaused(!reading);
    });
}

// Only new connections are refused. Open clients carry on, and the port number is kept for
// resumeListening.
void WsTestServer::stopListening() {
    impl->runOnServer([&] {
        beast::error_code ec;
        impl->acceptor.close(ec);
    });
}

bool WsTestServer::resumeListening() {
    bool ok = false;
    // Already listening counts as success. Otherwise listen() binds the stored port again, which
    // fails if something else has taken it meanwhile.
    impl->runOnServer([&] { ok = impl->acceptor.is_open() || impl->listen(); });
    return ok;
}

int WsTestServer::tcpConnectionCount() const {
    std::lock_guard lock(impl->mutex);
    return impl->tcpCount;
}

int WsTestServer::connectionCount() const {
    std::lock_guard lock(impl->mutex);
    return impl->wsCount;
}

int WsTestServer::openClientCount() const {
    std::lock_guard lock(impl->mutex);
    return static_cast<int>(impl->clients.size());
}

// Counts completed handshakes since the server started, and the total does not fall when clients
// leave. To see a first client reconnect, wait for 2.
bool WsTestServer::waitForConnectionCount(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl->mutex);
    return impl->changed.wait_for(lock, timeout, [&] { return impl->wsCount >= count; });
}

bool WsTestServer::waitForTcpConnectionCount(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl->mutex);
    return impl->changed.wait_for(lock, timeout, [&] { return impl->tcpCount >= count; });
}

// Also true at once when no client has connected yet, so wait for the connection first if its end
// is what matters.
bool WsTestServer::waitForNoClients(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl->mutex);
    return impl->changed.wait_for(lock, timeout, [&] { return impl->clients.empty(); });
}

std::string WsTestServer::lastTarget() const {
    std::lock_guard lock(impl->mutex);
    return impl->lastTarget;
}

} // namespace testsupport
