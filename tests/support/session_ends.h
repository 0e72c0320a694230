// The ways a viewer session ends, as a table, for tests that cross them with what a session holds.
// The host's connect loop runs in-process against the test server; each end takes the host's own path
// on the host's own thread: the bye timer, the consent thread, the connect loop, the signalling socket.
#pragma once

#include "signal/host_fixture.h"

#include <memory>
#include <string>
#include <vector>

namespace sessionends {

using namespace std::chrono_literals;
using nlohmann::json;

enum class Way {
    byeTimer,       // the host says "bye" and its timer ends the session
    consent,        // a temporary viewer's join, allowed on the consent thread, replaces it
    connectionLoss, // the signalling connection drops; the connect loop ends it
    leave,          // the viewer's "leave"
    replacingJoin,  // a temporary viewer's join replaces it on the signalling thread
};

struct EndWay {
    Way way;
    const char* name;
};

inline const std::vector<EndWay>& allWays() {
    static const std::vector<EndWay> ways = {
        {Way::byeTimer, "bye timer"},
        {Way::consent, "consent path"},
        {Way::connectionLoss, "connection loss"},
        {Way::leave, "leave"},
        {Way::replacingJoin, "a join replacing the session"},
    };
    return ways;
}

// One round per row: startOwnerSession, the test's tool work with beginEnd somewhere inside it,
// waitEnded, temporaryViewerSession, the checks, endRound.
class SessionEndFixture : public hosttest::HostFixture {
protected:
    static constexpr const char* ownerViewer = "owner-viewer";
    static constexpr const char* ownerAccount = "amy";
    static constexpr const char* temporaryViewer = "temporary-viewer";

    void SetUp() override {
        HostFixture::SetUp();
        options.token = "tok"; // an enrolled host: account owners join from the device list
        setSessionDelays(2000ms, 50ms);
    }

    void TearDown() override {
        endRound();
        HostFixture::TearDown();
    }

    // The host started for this way (the consent way asks the person at the computer, who says yes at
    // once) and the account owner's relay-only session; null on failure (the test has failed then).
    std::shared_ptr<Session> startOwnerSession(Way way) {
        SignalTimings timings = signalTimings();
        timings.askConsent = [](const std::string&, int) { return 1; };
        setSignalTimings(timings);
        options.ask = way == Way::consent;
        if (!startHost()) {
            ADD_FAILURE() << "the host did not register";
            return nullptr;
        }
        server.sendJson({{"type", "join"},
                         {"from", ownerViewer},
                         {"authorized", true},
                         {"user", ownerAccount},
                         {"forceRelay", true}});
        if (!relayStartedFor(ownerViewer)) return nullptr;
        auto session = currentSession();
        if (!session || session->viewerId != ownerViewer || session->user != ownerAccount) {
            ADD_FAILURE() << "the owner's session is not current";
            return nullptr;
        }
        return session;
    }

    // A viewer message of this session, handled on the calling thread as the signalling thread would
    // handle it. A tool's start held open here leaves the signalling thread free, so that every way of
    // ending, the socket's own included, can land inside that start.
    void fromViewer(const std::shared_ptr<Session>& session, const json& message) {
        onViewerMessage(session, message);
    }

    // Begins the end of the session and returns at once; the end itself follows on the host's thread
    // for that way. Call it from any thread but the signalling socket's.
    void beginEnd(Way way, const std::shared_ptr<Session>& session) {
        switch (way) {
        case Way::byeTimer:
            endSessionFromHost(session);
            break;
        case Way::consent:
        case Way::replacingJoin:
            server.sendJson(temporaryJoin());
            break;
        case Way::connectionLoss:
            server.dropClient();
            break;
        case Way::leave:
            server.sendJson({{"type", "leave"}, {"from", session->viewerId}});
            break;
        }
    }

    bool waitEnded(const std::shared_ptr<Session>& session, std::chrono::milliseconds timeout = 5s) {
        return waitUntil([&] { return session->hasEnded(); }, timeout);
    }

    // The temporary viewer's session right after the end: for the consent way and the replacing join
    // the one whose join ended the owner's; otherwise it joins now with the password (after the
    // reconnect, for a lost connection). Null on failure.
    std::shared_ptr<Session> temporaryViewerSession(Way way) {
        if (way == Way::connectionLoss) {
            if (!server.waitForType("register", 5s)) {
                ADD_FAILURE() << "the host did not reconnect";
                return nullptr;
            }
        }
        if (way != Way::consent && way != Way::replacingJoin) server.sendJson(temporaryJoin());
        if (!relayStartedFor(temporaryViewer)) return nullptr;
        if (!waitUntil([&] { return currentViewer() == temporaryViewer; })) {
            ADD_FAILURE() << "the temporary viewer's session is not current";
            return nullptr;
        }
        auto session = currentSession();
        if (session && !session->user.empty()) ADD_FAILURE() << "the temporary viewer has an account";
        return session;
    }

    // The messages the host sent this viewer so far (the "data" of its "hmsg" envelopes), in order.
    std::vector<json> sentTo(const std::string& viewer) const {
        std::vector<json> sent;
        for (const auto& message : server.messages()) {
            if (!message.text) continue;
            json envelope = json::parse(message.data, nullptr, false);
            if (envelope.is_object() && envelope.value("type", "") == "hmsg" &&
                envelope.value("to", "") == viewer && envelope.contains("data"))
                sent.push_back(envelope["data"]);
        }
        return sent;
    }

    // The host stopped and no session left, ready for the next row.
    void endRound() {
        stopHost();
        closeSession();
    }

private:
    json temporaryJoin() const {
        return {{"type", "join"},
                {"from", temporaryViewer},
                {"password", options.password},
                {"forceRelay", true}};
    }

    bool relayStartedFor(const std::string& viewer) {
        auto start = server.waitForJson(
            [&](const json& m) {
                return m.value("type", "") == "relay-start" && m.value("to", "") == viewer;
            },
            5s);
        if (!start) ADD_FAILURE() << "no relay-start for " << viewer;
        return start.has_value();
    }
};

} // namespace sessionends
