// The host's connect loop run in-process against the scriptable test server.
#pragma once

#include "session/session.h"
#include "signal/signal.h"
#include "support/ws_test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <future>
#include <thread>
#include <unistd.h>

namespace hosttest {

using namespace std::chrono_literals;
using nlohmann::json;

inline void quietProcess() {
    // waitForEnter after a fatal stop reads end of input at once; WebRTC stays on loopback.
    int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) {
        ::dup2(devNull, STDIN_FILENO);
        ::close(devNull);
    }
    ::setenv("TOVREX_STUN_HOST", "127.0.0.1", 1);
}

class HostFixture : public ::testing::Test {
protected:
    void SetUp() override {
        quietProcess();
        options.server = server.url();
        options.id = "123456789";
        options.password = "123456";
        options.name = "test-pc";
        SignalTimings timings;
        timings.retryDelay = 200ms;
        timings.enrollTimeout = 1s;
        timings.consentSeconds = 2;
        setSignalTimings(timings);
        setSessionDelays(2000ms, 300ms);
    }

    void TearDown() override { stopHost(); }

    // Starts runHost on a thread and waits for its "register".
    std::optional<json> startHost() {
        // Each run of the loop in this test process starts from the process-start state.
        hostRunning = true;
        fatalStop = false;
        consentPending = false;
        result = -99;
        hostThread = std::thread([this] { result = runHost(options); });
        return server.waitForType("register", 5s);
    }

    // Ends the loop: clear the flag, then make the round end.
    void stopHost() {
        if (!hostThread.joinable()) return;
        hostRunning = false;
        server.dropClient();
        hostThread.join();
    }

    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }

    std::string currentViewer() {
        auto session = currentSession();
        return session ? session->viewerId : std::string("<none>");
    }

    json join(const std::string& viewer, json extra = json::object()) {
        json message = {{"type", "join"}, {"from", viewer}, {"password", options.password}};
        message.update(extra);
        return message;
    }

    // A host that asks the console user, with this viewer waiting for the answer given through answer.
    void startAwaitingConsent(const std::string& viewer, std::promise<int>& answer) {
        options.ask = true;
        std::shared_future<int> answered = answer.get_future().share();
        SignalTimings timings = signalTimings();
        timings.askConsent = [answered](const std::string&, int) { return answered.get(); };
        setSignalTimings(timings);
        ASSERT_TRUE(startHost().has_value());
        server.sendJson(join(viewer, {{"forceRelay", true}}));
        ASSERT_TRUE(server.waitForType("waiting").has_value());
    }

    // A relay-only session of this viewer, as the host announces it.
    void admitRelayOnly(const std::string& viewer) {
        server.sendJson(join(viewer, {{"forceRelay", true}}));
        auto start = server.waitForType("relay-start", 5s);
        ASSERT_TRUE(start.has_value());
        ASSERT_EQ((*start)["to"], viewer);
        ASSERT_TRUE(waitUntil([&] { return currentViewer() == viewer; }));
    }

    testsupport::WsTestServer server;
    Options options;
    std::thread hostThread;
    std::atomic<int> result{-99};
};

} // namespace hosttest
