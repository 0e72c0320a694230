// The ICE servers of a "join".
#include "session/session.h"

#include <gtest/gtest.h>

#include <cstdlib>

using nlohmann::json;
using Type = rtc::IceServer::Type;
using Relay = rtc::IceServer::RelayType;

namespace {

struct Expected {
    Type type;
    std::string host;
    uint16_t port;
    Relay relay = Relay::TurnUdp;
};

void expectServers(const std::vector<rtc::IceServer>& got, const std::vector<Expected>& want,
                   const std::string& label) {
    ASSERT_EQ(got.size(), want.size()) << label;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].type, want[i].type) << label;
        EXPECT_EQ(got[i].hostname, want[i].host) << label;
        EXPECT_EQ(got[i].port, want[i].port) << label;
        if (want[i].type == Type::Turn) {
            EXPECT_EQ(got[i].relayType, want[i].relay) << label;
        }
    }
}

TEST(IceServers, OneUrlEach) {
    ::setenv("TOVREX_STUN_HOST", "127.0.0.1", 1);
    const Expected fallback{Type::Stun, "127.0.0.1", 19302};
    struct Case {
        std::string url;
        std::vector<Expected> want;
    } cases[] = {
        {"stun:host", {{Type::Stun, "host", 3478}}},
        {"turn:host:3479?transport=tcp", {{Type::Turn, "host", 3479, Relay::TurnTcp}}},
        {"turns:host", {{Type::Turn, "host", 5349, Relay::TurnTls}}},
        {"turns:host?transport=tcp", {{Type::Turn, "host", 5349, Relay::TurnTls}}},
        {"turn:host", {{Type::Turn, "host", 3478, Relay::TurnUdp}}},
        {"turn:host?transport=udp", {{Type::Turn, "host", 3478, Relay::TurnUdp}}},
        {"turn:host?transport=TCP", {{Type::Turn, "host", 3478, Relay::TurnUdp}}},
        {"turn:host?transport=tcp&x=1", {{Type::Turn, "host", 3478, Relay::TurnUdp}}},
        {"stun:host:3478/x", {{Type::Stun, "host", 3478}}},
        {"stun:host: 3480", {{Type::Stun, "host", 3480}}},
        {"turn:[2001:db8::1]:3478", {{Type::Turn, "[2001:db8::1]", 3478, Relay::TurnUdp}}},
        {"stuns:host", {fallback}},
        {"STUN:host", {fallback}},
        {"host", {fallback}},
        {"host:3478", {fallback}},
        {"stun:host:abc", {fallback}},
        {"stun:host:", {fallback}},
        {"stun:host:99999999999", {fallback}},
        {"stun:host:70000", {fallback}}, // not a port: skipped rather than cut to 16 bits
        {"stun:host:-1", {fallback}},
        {"stun:", {fallback}},
        {"", {fallback}},
    };
    for (const auto& c : cases)
        expectServers(parseIceServers(json::array({{{"urls", c.url}}})), c.want, c.url);
}

TEST(IceServers, ListsAndCredentials) {
    ::setenv("TOVREX_STUN_HOST", "127.0.0.1", 1);
    json list = json::parse(R"([
        "not an object",
        {"urls": "turn:bad", "credential": 5},
        {"urls": ["turn:a:1", 7, "turn:b:2?transport=tcp", "stun:c"], "username": "u", "credential": "secret"},
        {"urls": 5},
        {"username": "x"}
    ])");
    auto servers = parseIceServers(list);
    expectServers(
        servers,
        {{Type::Turn, "a", 1, Relay::TurnUdp}, {Type::Turn, "b", 2, Relay::TurnTcp}, {Type::Stun, "c", 3478}},
        "list");
    EXPECT_EQ(servers[0].username, "u");
    EXPECT_EQ(servers[1].password, "secret");
    EXPECT_TRUE(servers[2].username.empty());
    EXPECT_TRUE(servers[2].password.empty());

    for (const json& nothing : {json::array(), json::object(), json("stun:x"), json(nullptr)})
        expectServers(parseIceServers(nothing), {{Type::Stun, "127.0.0.1", 19302}}, nothing.dump());
}

} // namespace
