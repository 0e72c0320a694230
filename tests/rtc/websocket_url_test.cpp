// WebSocket URLs: what is accepted and how it is split; a refused URL never throws out of open().
#include "rtc/impl/ws_url.h"
#include "rtc/websocket.h"
#include "websocket_events.h"

#include <gtest/gtest.h>

using rtc::impl::parseWsUrl;

TEST(WebSocketUrl, AcceptedForms) {
    struct Case {
        std::string url;
        bool secure;
        std::string host, port, target, hostHeader;
        bool ip;
    };
    const Case cases[] = {
        {"ws://example.test", false, "example.test", "80", "/", "example.test", false},
        {"wss://example.test/", true, "example.test", "443", "/", "example.test", false},
        {"WSS://Example.test:8443/signal", true, "Example.test", "8443", "/signal", "Example.test:8443",
         false},
        {"ws://127.0.0.1:9000/a/b?x=1&y=%20", false, "127.0.0.1", "9000", "/a/b?x=1&y=%20", "127.0.0.1:9000",
         true},
        {"ws://host?q=1", false, "host", "80", "/?q=1", "host", false},
        {"ws://[::1]:8080/ws", false, "::1", "8080", "/ws", "[::1]:8080", true},
        {"wss://[2001:db8::1]", true, "2001:db8::1", "443", "/", "[2001:db8::1]", true},
        {"ws://host:80/", false, "host", "80", "/", "host", false},
        {"ws://my_host-1.local:65535", false, "my_host-1.local", "65535", "/", "my_host-1.local:65535",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string error;
        auto u = parseWsUrl(c.url, error);
        ASSERT_TRUE(u) << error;
        EXPECT_EQ(u->secure, c.secure);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->target, c.target);
        EXPECT_EQ(u->hostHeader, c.hostHeader);
        EXPECT_EQ(u->hostIsIp, c.ip);
    }
}

TEST(WebSocketUrl, RefusedFormsReportErrorThenClosedOnce) {
    const char* bad[] = {
        "",
        "example.test",
        "http://example.test/",
        "https://example.test/",
        "ws:/example.test",
        "ws://",
        "ws:///path",
        "ws://:80/",
        "ws://host:",
        "ws://host:0",
        "ws://host:65536",
        "ws://host:99999999999999999999",
        "ws://host:-1",
        "ws://host:8a",
        "ws://[::1",
        "ws://[::1]x",
        "ws://[::1]:",
        "ws://[not-an-address]/",
        "ws://[127.0.0.1]/",
        "ws://user:secret@host/",
        "ws://ho st/",
        "ws://host/pa th",
        "ws://host/path#fragment",
        "ws://host/\x01",
        "ws://h\xc3\xa9st/",
        "ws://host/\xc3\xa9",
    };
    for (const char* url : bad) {
        SCOPED_TRACE(url);
        std::string error;
        EXPECT_FALSE(parseWsUrl(url, error));
        EXPECT_FALSE(error.empty());

        rtc::WebSocket ws(testConfig());
        auto ev = attach(ws);
        EXPECT_NO_THROW(ws.open(url));
        ASSERT_TRUE(ev->waitClosed());
        EXPECT_EQ(ev->opened, 0);
        ASSERT_EQ(ev->errorCount(), 1);
        EXPECT_NE(ev->firstError().find("invalid WebSocket URL"), std::string::npos) << ev->firstError();
        EXPECT_EQ(ev->firstError().find("secret"), std::string::npos);
    }
    settle();
}
