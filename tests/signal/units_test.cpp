// Pure parts of the signalling client: the password throttle, secret comparison, the configuration.
#include "signal/signal.h"
#include "signal/throttle.h"
#include "support/ws_test_server.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

TEST(PasswordThrottle, FiveWrongWithinAMinutePauseForAMinute) {
    using T = PasswordThrottle::Clock::time_point;
    const T t0{};
    struct Step {
        std::chrono::seconds at;
        bool wrong;   // a wrong password at this moment (only while allowed)
        bool allowed; // what the throttle says before it
    } steps[] = {
        {0s, true, true},     {10s, true, true},    {20s, true, true},  {30s, true, true},
        {65s, true, true}, // the first failure has left the window: four in it now
        {66s, true, true}, // the fifth within 60 s: paused until 126 s
        {67s, false, false},  {125s, false, false}, {126s, true, true}, // open again; the count starts afresh
        {127s, true, true},   {128s, true, true},   {129s, true, true}, {130s, false, true}, // four so far
        {131s, true, true},                                                                  // the fifth
        {132s, false, false},
    };
    PasswordThrottle throttle;
    for (const auto& step : steps) {
        T now = t0 + step.at;
        EXPECT_EQ(throttle.allowed(now), step.allowed) << step.at.count();
        if (step.wrong) throttle.recordFailure(now);
    }
}

TEST(PasswordThrottle, ConstantTimeComparison) {
    EXPECT_TRUE(constantTimeEquals("123456", "123456"));
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_FALSE(constantTimeEquals("123456", "123457"));
    EXPECT_FALSE(constantTimeEquals("123456", "1234567"));
    EXPECT_FALSE(constantTimeEquals("", "1"));
}

TEST(WebSocketConfig, PlainServer) {
    Options options;
    options.server = "ws://127.0.0.1:9/";
    auto config = makeWebSocketConfig(options);
    EXPECT_FALSE(config.disableTlsVerification);
    EXPECT_FALSE(config.caCertificatePemFile.has_value());
    EXPECT_EQ(config.pingInterval, 20000ms);
    EXPECT_EQ(config.maxMessageSize, 16777216u);
    options.insecure = true;
    EXPECT_TRUE(makeWebSocketConfig(options).disableTlsVerification);
}

TEST(WebSocketConfig, SecureServerProbesOncePerProcess) {
    testsupport::WsTestServer::Options tls;
    tls.tls = true;
    testsupport::WsTestServer server(tls);
    Options options;
    options.server = server.url("/sig");
    auto first = makeWebSocketConfig(options);
    auto second = makeWebSocketConfig(options);
    // One HTTPS probe ("/sig/api/app-version"), however many configurations follow.
    EXPECT_TRUE(server.waitForTcpConnectionCount(1, 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.tcpConnectionCount(), 1);
    EXPECT_EQ(first.caCertificatePemFile, second.caCertificatePemFile);
    options.insecure = true;
    EXPECT_FALSE(makeWebSocketConfig(options).caCertificatePemFile.has_value());
}

} // namespace
