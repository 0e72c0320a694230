// The shared WebSocket test server, checked with a plain Beast client so other tests can rely on it.
#include "support/test_certs.h"
#include "support/ws_test_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

using namespace testsupport;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

TEST(WsTestServer, RecordsAndSendsBothKinds) {
    WsTestServer server;
    std::string target;
    server.onConnect([&](int, const std::string& t) { target = t; });
    net::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
    ws.handshake("127.0.0.1", "/path?q=1");
    ASSERT_TRUE(server.waitForConnectionCount(1));
    EXPECT_EQ(target, "/path?q=1");
    EXPECT_EQ(server.lastTarget(), "/path?q=1");

    ws.text(true);
    ws.write(net::buffer(std::string(R"({"type":"register","id":"1"})")));
    ws.binary(true);
    std::string bytes("\x00\x01\xff", 3);
    ws.write(net::buffer(bytes));
    auto json = server.waitForType("register");
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["id"], "1");
    auto bin = server.waitForBinary();
    ASSERT_TRUE(bin);
    EXPECT_EQ(*bin, bytes);
    EXPECT_FALSE(server.waitForText(50ms)); // each message is returned once
    EXPECT_EQ(server.messages().size(), 2u);

    EXPECT_TRUE(server.sendText("hello"));
    EXPECT_TRUE(server.sendBinary(bytes));
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_TRUE(ws.got_text());
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "hello");
    buf.consume(buf.size());
    ws.read(buf);
    EXPECT_TRUE(ws.got_binary());
    EXPECT_EQ(beast::buffers_to_string(buf.data()), bytes);

    EXPECT_TRUE(server.closeClient(4000));
    beast::error_code ec;
    buf.consume(buf.size());
    ws.read(buf, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(ws.reason().code, 4000);
    EXPECT_TRUE(server.waitForNoClients());
    EXPECT_FALSE(server.sendText("nobody"));
}

TEST(WsTestServer, PausedReadingHoldsMessagesAndStopListeningRefuses) {
    WsTestServer server;
    net::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
    ws.handshake("127.0.0.1", "/");
    ASSERT_TRUE(server.waitForConnectionCount(1));
    server.setReading(false);
    ws.write(net::buffer(std::string("held")));
    EXPECT_FALSE(server.waitForMessageCount(1, 100ms));
    server.setReading(true);
    EXPECT_TRUE(server.waitForMessageCount(1));

    server.stopListening();
    tcp::socket s(ioc);
    beast::error_code ec;
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()), ec);
    EXPECT_TRUE(ec);
    ASSERT_TRUE(server.resumeListening());
    tcp::socket s2(ioc);
    s2.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()), ec);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(server.waitForTcpConnectionCount(2));
}

TEST(WsTestServer, TlsWithTheTestCa) {
    WsTestServer server(WsTestServer::Options{.tls = true});
    EXPECT_EQ(server.url("/x"), "wss://localhost:" + std::to_string(server.port()) + "/x");
    net::io_context ioc;
    net::ssl::context ctx(net::ssl::context::tls_client);
    ctx.load_verify_file(testCerts().caPem);
    ctx.set_verify_mode(net::ssl::verify_peer);
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(ioc, ctx);
    SSL_set1_host(ws.next_layer().native_handle(), "localhost");
    beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
    ws.next_layer().handshake(net::ssl::stream_base::client);
    ws.handshake("localhost", "/");
    ws.write(net::buffer(std::string("secure")));
    EXPECT_EQ(server.waitForText(), "secure");
    server.dropClient();
    EXPECT_TRUE(server.waitForNoClients());
}
