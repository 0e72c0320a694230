// rtc::WebSocket over TLS with the run-time test CA.
#include "rtc/websocket.h"
#include "support/test_certs.h"
#include "support/ws_test_server.h"
#include "websocket_events.h"

#include <gtest/gtest.h>

using testsupport::testCerts;
using testsupport::WsTestServer;

TEST(WebSocketTls, VerificationCases) {
    const auto& certs = testCerts();
    struct Case {
        const char* name;
        std::string cert, key; // the server's
        std::string address;   // where it listens
        std::string host;      // what the client dials
        std::optional<std::string> ca;
        bool insecure;
        bool opens;
        const char* error; // part of the error text when it does not open
    };
    const Case cases[] = {
        {"trusted, by name", certs.serverPem, certs.serverKey, "127.0.0.1", "localhost", certs.caPem, false,
         true, ""},
        {"trusted, by IPv4 address", certs.serverPem, certs.serverKey, "127.0.0.1", "127.0.0.1", certs.caPem,
         false, true, ""},
        {"trusted, by IPv6 address", certs.serverPem, certs.serverKey, "::1", "[::1]", certs.caPem, false,
         true, ""},
        {"issued by an untrusted CA", certs.untrustedServerPem, certs.untrustedServerKey, "127.0.0.1",
         "localhost", certs.caPem, false, false, "certificate verify failed"},
        {"the test CA is not in the system store", certs.serverPem, certs.serverKey, "127.0.0.1", "localhost",
         std::nullopt, false, false, "certificate verify failed"},
        {"certificate for another name, dialled by address", certs.otherNamePem, certs.otherNameKey,
         "127.0.0.1", "127.0.0.1", certs.caPem, false, false, "IP address mismatch"},
        {"certificate for another name, dialled by name", certs.otherNamePem, certs.otherNameKey, "127.0.0.1",
         "localhost", certs.caPem, false, false, "hostname mismatch"},
        {"verification off: untrusted CA", certs.untrustedServerPem, certs.untrustedServerKey, "127.0.0.1",
         "localhost", std::nullopt, true, true, ""},
        {"verification off: another name", certs.otherNamePem, certs.otherNameKey, "127.0.0.1", "127.0.0.1",
         std::nullopt, true, true, ""},
        {"unreadable CA file", certs.serverPem, certs.serverKey, "127.0.0.1", "localhost",
         certs.dir + "/missing.pem", false, false, "TLS setup failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsTestServer server(
            WsTestServer::Options{.tls = true, .address = c.address, .certPem = c.cert, .keyPem = c.key});
        auto config = testConfig();
        config.caCertificatePemFile = c.ca;
        config.disableTlsVerification = c.insecure;
        rtc::WebSocket ws(config);
        auto ev = attach(ws);
        ws.open("wss://" + c.host + ":" + std::to_string(server.port()) + "/tls?x=1");
        if (c.opens) {
            ASSERT_TRUE(ev->waitOpen()) << ev->firstError();
            EXPECT_TRUE(ws.send("over tls"));
            auto got = server.waitForText();
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, "over tls");
            EXPECT_EQ(server.lastTarget(), "/tls?x=1");
            server.sendBinary(std::string("\x00\x01", 2));
            EXPECT_TRUE(ev->waitMessages(1));
            ws.close();
        }
        ASSERT_TRUE(ev->waitClosed());
        settle();
        EXPECT_EQ(ev->closedCount(), 1);
        if (c.opens) {
            EXPECT_EQ(ev->errorCount(), 0) << ev->firstError();
            EXPECT_TRUE(server.waitForNoClients());
        } else {
            EXPECT_EQ(ev->opened, 0);
            ASSERT_EQ(ev->errorCount(), 1);
            EXPECT_NE(ev->firstError().find(c.error), std::string::npos) << ev->firstError();
            EXPECT_EQ(server.connectionCount(), 0);
        }
    }
}

// A TLS peer that stops answering is found by the pings like a plain one.
TEST(WebSocketTls, PingDeath) {
    WsTestServer server(WsTestServer::Options{.tls = true, .mode = WsTestServer::Mode::Deaf});
    auto config = testConfig();
    config.caCertificatePemFile = testCerts().caPem;
    config.pingInterval = 100ms;
    rtc::WebSocket ws(config);
    auto ev = attach(ws);
    ws.open(server.url());
    ASSERT_TRUE(ev->waitOpen()) << ev->firstError();
    ASSERT_TRUE(ev->waitClosed(3s));
    settle();
    EXPECT_EQ(ev->closedCount(), 1);
    EXPECT_NE(ev->firstError().find("ping"), std::string::npos) << ev->firstError();
}

// A TLS peer that drops the connection after the open, without a close frame or a TLS close, has
// closed it, as a plain one has.
TEST(WebSocketTls, DroppedAfterTheOpenIsClosedWithoutAnError) {
    WsTestServer server(WsTestServer::Options{.tls = true, .mode = WsTestServer::Mode::DropAfterHandshake});
    auto config = testConfig();
    config.caCertificatePemFile = testCerts().caPem;
    rtc::WebSocket ws(config);
    auto ev = attach(ws);
    ws.open(server.url());
    ASSERT_TRUE(ev->waitClosed(3s));
    settle();
    EXPECT_EQ(ev->opened, 1);
    EXPECT_EQ(ev->closedCount(), 1);
    EXPECT_EQ(ev->errorCount(), 0) << ev->firstError();
}
