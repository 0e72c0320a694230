// rtc::WebSocket against the in-process test server: messages, sizes, failures, lifetime.
#include "rtc/websocket.h"
#include "support/ws_test_server.h"
#include "websocket_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using testsupport::WsTestServer;
using Mode = WsTestServer::Mode;

namespace {

std::string binaryOf(const rtc::Message& m) {
    auto b = std::get_if<rtc::Binary>(&m);
    return b ? std::string(b->begin(), b->end()) : "<text>";
}
std::string textOf(const rtc::Message& m) {
    auto t = std::get_if<std::string>(&m);
    return t ? *t : "<binary>";
}

} // namespace

TEST(WebSocket, TextAndBinaryBothWaysKeepTheirKindAndBytes) {
    for (std::string address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        WsTestServer server(WsTestServer::Options{.address = address});
        rtc::WebSocket ws(testConfig());
        auto ev = attach(ws);
        EXPECT_TRUE(ws.isClosed());
        EXPECT_FALSE(ws.send("too early"));
        ws.open(server.url("/signal?role=host&x=1"));
        ASSERT_TRUE(ev->waitOpen()) << ev->firstError();
        EXPECT_TRUE(ws.isOpen());
        EXPECT_EQ(server.lastTarget(), "/signal?role=host&x=1");

        const std::string text = "h\xc3\xa9llo {\"type\":\"register\"}";
        const std::string bytes("\x00\x01\x02\xff\x00", 5);
        EXPECT_TRUE(ws.send(text));
        EXPECT_TRUE(ws.send(rtc::Binary(bytes.begin(), bytes.end())));
        EXPECT_TRUE(ws.send(reinterpret_cast<const uint8_t*>(bytes.data()), 2));
        EXPECT_TRUE(ws.send(std::string()));
        ASSERT_TRUE(server.waitForMessageCount(4));
        auto got = server.messages();
        EXPECT_TRUE(got[0].text);
        EXPECT_EQ(got[0].data, text);
        EXPECT_FALSE(got[1].text);
        EXPECT_EQ(got[1].data, bytes);
        EXPECT_FALSE(got[2].text);
        EXPECT_EQ(got[2].data, bytes.substr(0, 2));
        EXPECT_TRUE(got[3].text);
        EXPECT_EQ(got[3].data, "");

        server.sendText(text);
        server.sendBinary(bytes);
        ASSERT_TRUE(ev->waitMessages(2));
        {
            std::lock_guard lock(ev->mutex);
            EXPECT_EQ(textOf(ev->messages[0]), text);
            EXPECT_EQ(binaryOf(ev->messages[1]), bytes);
            for (auto id : ev->threads)
                EXPECT_NE(id, std::this_thread::get_id());
        }
        EXPECT_EQ(ws.bufferedAmount(), 0u);

        ws.close();
        ws.close();
        EXPECT_FALSE(ws.isOpen());
        EXPECT_FALSE(ws.send("after close"));
        ASSERT_TRUE(ev->waitClosed());
        EXPECT_TRUE(server.waitForNoClients());
        settle();
        EXPECT_EQ(ev->closedCount(), 1);
        EXPECT_EQ(ev->errorCount(), 0) << ev->firstError();
        EXPECT_TRUE(ws.isClosed());
    }
}

TEST(WebSocket, MaximumMessageSizeBothWays) {
    WsTestServer server;
    auto config = testConfig();
    config.maxMessageSize = 4096;
    rtc::WebSocket ws(config);
    auto ev = attach(ws);
    ws.open(server.url());
    ASSERT_TRUE(ev->waitOpen());

    EXPECT_TRUE(ws.send(std::string(4096, 'a')));
    EXPECT_FALSE(ws.send(std::string(4097, 'b')));
    EXPECT_FALSE(ws.send(rtc::Binary(4097, 1)));
    ASSERT_TRUE(server.waitForMessageCount(1));
    EXPECT_EQ(server.messages()[0].data.size(), 4096u);

    server.sendBinary(std::string(4096, 'c'));
    ASSERT_TRUE(ev->waitMessages(1));
    EXPECT_EQ(binaryOf(ev->messages[0]), std::string(4096, 'c'));
    server.sendText(std::string(4097, 'd'));
    ASSERT_TRUE(ev->waitClosed());
    settle();
    EXPECT_EQ(ev->closedCount(), 1);
    EXPECT_EQ(ev->errorCount(), 1);
    EXPECT_NE(ev->firstError().find("maximum size"), std::string::npos) << ev->firstError();
    EXPECT_EQ(ev->messages.size(), 1u);
}

// Every way an attempt can end reports onClosed exactly once; failures report an error first.
TEST(WebSocket, EveryEndReportsClosedOnce) {
    struct Case {
        const char* name;
        Mode mode;
        std::function<void(WsTestServer&, rtc::WebSocket&)> act; // after open (when it opens)
        bool opens;
        const char* error; // part of the error text, nullptr: no error
    };
    const Case cases[] = {
        {"server closes at once", Mode::CloseAtAccept, nullptr, false, ""},
        {"server never answers the handshake", Mode::NoHandshake, nullptr, false, "timed out"},
        {"close while connecting", Mode::NoHandshake, [](WsTestServer&, rtc::WebSocket& ws) { ws.close(); },
         false, nullptr},
        {"peer close", Mode::Normal, [](WsTestServer& s, rtc::WebSocket&) { s.closeClient(1000); }, true,
         nullptr},
        {"peer close with an error code", Mode::Normal,
         [](WsTestServer& s, rtc::WebSocket&) { s.closeClient(1011); }, true, nullptr},
        {"connection dropped", Mode::Normal, [](WsTestServer& s, rtc::WebSocket&) { s.dropClient(); }, true,
         nullptr},
        {"connection dropped right after the handshake", Mode::DropAfterHandshake, nullptr, true, nullptr},
        {"peer stops answering pings", Mode::Deaf, nullptr, true, "ping"},
        {"local close", Mode::Normal, [](WsTestServer&, rtc::WebSocket& ws) { ws.close(); }, true, nullptr},
        {"local close while the peer reads nothing", Mode::Deaf,
         [](WsTestServer&, rtc::WebSocket& ws) {
             ws.send(std::string(1000, 'x'));
             ws.close();
         },
         true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsTestServer server(WsTestServer::Options{.mode = c.mode});
        auto config = testConfig();
        config.connectionTimeout = 300ms;
        if (c.mode == Mode::Deaf && !c.act) config.pingInterval = 100ms;
        rtc::WebSocket ws(config);
        auto ev = attach(ws);
        auto start = std::chrono::steady_clock::now();
        ws.open(server.url());
        if (c.opens) {
            ASSERT_TRUE(ev->waitOpen()) << ev->firstError();
        } else {
            server.waitForTcpConnectionCount(1);
        }
        if (c.act) c.act(server, ws);
        ASSERT_TRUE(ev->waitClosed(3s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
        settle();
        EXPECT_EQ(ev->closedCount(), 1);
        EXPECT_EQ(ev->opened, c.opens ? 1 : 0);
        if (c.error) {
            ASSERT_EQ(ev->errorCount(), 1);
            EXPECT_NE(ev->firstError().find(c.error), std::string::npos) << ev->firstError();
        } else {
            EXPECT_EQ(ev->errorCount(), 0) << ev->firstError();
        }
        EXPECT_FALSE(ws.isOpen());
        EXPECT_FALSE(ws.send("late"));
    }
}

TEST(WebSocket, RefusedConnectionReportsErrorAndClosed) {
    WsTestServer server;
    server.stopListening();
    rtc::WebSocket ws(testConfig());
    auto ev = attach(ws);
    ws.open(server.url());
    ASSERT_TRUE(ev->waitClosed());
    settle();
    EXPECT_EQ(ev->closedCount(), 1);
    EXPECT_NE(ev->firstError().find("cannot connect"), std::string::npos) << ev->firstError();
}

// A label longer than 63 bytes cannot go into a DNS query, so the resolver fails without sending one.
TEST(WebSocket, UnresolvableHostReportsErrorAndClosed) {
    rtc::WebSocket ws(testConfig());
    auto ev = attach(ws);
    ws.open("ws://" + std::string(64, 'a') + ".invalid:80/");
    ASSERT_TRUE(ev->waitClosed());
    settle();
    EXPECT_EQ(ev->closedCount(), 1);
    EXPECT_EQ(ev->opened, 0);
    EXPECT_NE(ev->firstError().find("cannot resolve"), std::string::npos) << ev->firstError();
}

// A server that stops reading: the client's buffered amount grows, then drains in order when it
// reads again.
TEST(WebSocket, StalledServerGrowsTheBufferedAmount) {
    WsTestServer server;
    rtc::WebSocket ws(testConfig());
    auto ev = attach(ws);
    ws.open(server.url());
    ASSERT_TRUE(ev->waitOpen());
    server.setReading(false);

    const std::size_t chunk = 1 << 20;
    const int count = 48;
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(ws.send(std::string(chunk, static_cast<char>('a' + i % 26))));
    // Some of it goes into the kernel's buffers, the rest stays with the socket.
    ASSERT_TRUE(pollUntil([&] { return ws.bufferedAmount() < count * chunk; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_GT(ws.bufferedAmount(), 16 * chunk);
    EXPECT_TRUE(ws.isOpen());

    server.setReading(true);
    ASSERT_TRUE(server.waitForMessageCount(count, 10s));
    EXPECT_TRUE(pollUntil([&] { return ws.bufferedAmount() == 0; }));
    auto got = server.messages();
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(got[i].data.size(), chunk);
        EXPECT_EQ(got[i].data[0], static_cast<char>('a' + i % 26));
    }
    ws.close();
    EXPECT_TRUE(ev->waitClosed());
}

// Stops reading while the client has a backlog: its pings go unanswered (or cannot even be sent).
TEST(WebSocket, PingDeathClosesAStalledConnection) {
    WsTestServer server;
    auto config = testConfig();
    config.pingInterval = 200ms;
    rtc::WebSocket ws(config);
    auto ev = attach(ws);
    ws.open(server.url());
    ASSERT_TRUE(ev->waitOpen());
    server.setReading(false);
    for (int i = 0; i < 32; ++i)
        ws.send(std::string(1 << 20, 'z'));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ev->waitClosed(3s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    settle();
    EXPECT_EQ(ev->closedCount(), 1);
    EXPECT_NE(ev->firstError().find("ping"), std::string::npos) << ev->firstError();
}

TEST(WebSocket, PingsKeepAnAnsweringPeerOpen) {
    WsTestServer server;
    auto config = testConfig();
    config.pingInterval = 50ms;
    rtc::WebSocket ws(config);
    auto ev = attach(ws);
    ws.open(server.url());
    ASSERT_TRUE(ev->waitOpen());
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(ws.isOpen());
    EXPECT_EQ(ev->closedCount(), 0);
    ws.close();
    EXPECT_TRUE(ev->waitClosed());
}

TEST(WebSocket, SendFromManyThreadsKeepsEachThreadsOrder) {
    WsTestServer server;
    rtc::WebSocket ws(testConfig());
    auto ev = attach(ws);
    ws.open(server.url());
    ASSERT_TRUE(ev->waitOpen());
    const int threads = 4, each = 200;
    std::vector<std::thread> pool;
    std::atomic<int> refused{0};
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                if (!ws.send(std::to_string(t) + ":" + std::to_string(i))) ++refused;
                (void)ws.bufferedAmount();
                (void)ws.isOpen();
            }
        });
    for (auto& th : pool)
        th.join();
    EXPECT_EQ(refused, 0);
    ASSERT_TRUE(server.waitForMessageCount(threads * each));
    std::vector<int> next(threads, 0);
    for (const auto& m : server.messages()) {
        int t = std::stoi(m.data.substr(0, m.data.find(':')));
        EXPECT_EQ(std::stoi(m.data.substr(m.data.find(':') + 1)), next[t]++);
    }
}

// What the signalling client does: register from inside onOpen, answer from inside onMessage.
TEST(WebSocket, SendFromInsideCallbacks) {
    WsTestServer server;
    rtc::WebSocket ws(testConfig());
    auto ev = attach(ws);
    ws.onOpen([&ws] { EXPECT_TRUE(ws.send(R"({"type":"register"})")); });
    ws.onMessage([&ws](rtc::Message m) { ws.send("echo " + textOf(m)); });
    ws.open(server.url());
    ASSERT_TRUE(server.waitForType("register"));
    server.sendText("ping");
    EXPECT_EQ(server.waitForText([](const std::string& t) { return t.rfind("echo", 0) == 0; }), "echo ping");
    ws.close();
    EXPECT_TRUE(ev->waitClosed());
}

TEST(WebSocket, CloseFromInsideOnMessage) {
    WsTestServer server;
    rtc::WebSocket ws(testConfig());
    auto ev = attach(ws);
    ws.onMessage([&ws, ev](rtc::Message m) {
        ev->note([&] { ev->messages.push_back(std::move(m)); });
        ws.close();
        ws.send("ignored");
    });
    ws.open(server.url());
    ASSERT_TRUE(ev->waitOpen());
    server.sendText("bye");
    server.sendText("after close");
    ASSERT_TRUE(ev->waitClosed());
    EXPECT_TRUE(server.waitForNoClients());
    settle();
    EXPECT_EQ(ev->closedCount(), 1);
    EXPECT_EQ(ev->errorCount(), 0) << ev->firstError();
    EXPECT_EQ(ev->messages.size(), 1u);
    EXPECT_EQ(server.messageCount(), 0u);
}

// The owner drops its only reference inside each callback; the socket winds down on its own thread.
TEST(WebSocket, LastReferenceDroppedInsideACallback) {
    enum class Where { Open, Message, Error, Closed };
    for (Where where : {Where::Open, Where::Message, Where::Error, Where::Closed}) {
        SCOPED_TRACE(static_cast<int>(where));
        WsTestServer server;
        auto config = testConfig();
        config.maxMessageSize = 1024; // an error after the open: a message over the limit
        auto holder =
            std::make_shared<std::shared_ptr<rtc::WebSocket>>(std::make_shared<rtc::WebSocket>(config));
        auto& ws = **holder;
        auto ev = attach(ws);
        auto dropIf = [holder](Where now, Where want) {
            if (now == want) holder->reset();
        };
        ws.onOpen([ev, dropIf, where] {
            dropIf(Where::Open, where);
            ev->note([&] { ++ev->opened; });
        });
        ws.onMessage([ev, dropIf, where](rtc::Message m) {
            dropIf(Where::Message, where);
            ev->note([&] { ev->messages.push_back(std::move(m)); });
        });
        ws.onError([ev, dropIf, where](std::string e) {
            dropIf(Where::Error, where);
            ev->note([&] { ev->errors.push_back(std::move(e)); });
        });
        ws.onClosed([ev, dropIf, where] {
            dropIf(Where::Closed, where);
            ev->note([&] { ++ev->closed; });
        });
        ws.open(server.url());
        if (where != Where::Open) {
            ASSERT_TRUE(ev->waitOpen());
        }
        if (where == Where::Message) server.sendText("drop me");
        if (where == Where::Error) server.sendText(std::string(2048, 'x'));
        if (where == Where::Closed) server.closeClient();
        ASSERT_TRUE(ev->waitClosed());
        EXPECT_TRUE(server.waitForNoClients());
        settle();
        EXPECT_EQ(ev->closedCount(), 1);
        EXPECT_FALSE(*holder);
        holder.reset();
    }
}

TEST(WebSocket, DestroyedWhileOpenClosesWithoutWaiting) {
    WsTestServer server(WsTestServer::Options{.mode = Mode::Deaf});
    std::shared_ptr<WsEvents> ev;
    auto start = std::chrono::steady_clock::now();
    {
        auto config = testConfig();
        config.connectionTimeout = 300ms;
        rtc::WebSocket ws(config);
        ev = attach(ws);
        ws.open(server.url());
        ASSERT_TRUE(ev->waitOpen());
        ws.send(std::string(1 << 20, 'x'));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(ev->waitClosed());
    settle();
    EXPECT_EQ(ev->closedCount(), 1);
}

TEST(WebSocket, SecondOpenIsIgnored) {
    WsTestServer server;
    rtc::WebSocket ws(testConfig());
    auto ev = attach(ws);
    ws.open(server.url());
    ws.open(server.url());
    ASSERT_TRUE(ev->waitOpen());
    ws.open(server.url());
    ws.close();
    ASSERT_TRUE(ev->waitClosed());
    settle();
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_EQ(ev->closedCount(), 1);
    ws.open(server.url());
    settle();
    EXPECT_EQ(ev->closedCount(), 1);
    EXPECT_EQ(server.connectionCount(), 1);
}
