// Deeply nested JSON from the server: refused whole at the parse, and the host keeps its session and
// its connection.
#include "input/input.h"
#include "signal/host_fixture.h"
#include "support/log_recorder.h"

#include <string>

using namespace hosttest;

namespace {

class DeepJson : public HostFixture {};

// An admitted "join" of another viewer whose "iceServers" nests the whole message `levels` deep (the
// message itself is level 1), written as raw bytes.
std::string deepJoin(const std::string& viewer, const std::string& password, std::size_t levels) {
    const std::size_t inner = levels - 1;
    return R"({"forceRelay":true,"from":")" + viewer + R"(","password":")" + password +
           R"(","type":"join","iceServers":)" + std::string(inner, '[') + std::string(inner, ']') + "}";
}

// A ping of the current viewer through the server, answered by a pong through the server.
bool pingAnswered(testsupport::WsTestServer& server, const std::string& viewer, int ts) {
    server.sendText(R"({"type":"vmsg","from":")" + viewer + R"(","data":{"t":"ping","ts":)" +
                    std::to_string(ts) + "}}");
    return server
        .waitForJson([&](const nlohmann::json& m) {
            return m.value("type", "") == "hmsg" && m.value("to", "") == viewer && m["data"].is_object() &&
                   m["data"].value("t", "") == "pong" && m["data"].value("ts", 0.0) == ts;
        })
        .has_value();
}

TEST_F(DeepJson, AJoinNestedTooDeepIsDroppedAndTheSessionGoesOn) {
    testsupport::LogRecorder log;
    ASSERT_TRUE(startHost().has_value());
    admitRelayOnly("v1");

    for (std::size_t levels : {65u, 10000u, 200000u}) {
        const std::string join = deepJoin("v2", options.password, levels);
        ASSERT_TRUE(server.sendText(join)) << levels;
        // Server messages are handled in order: once the ping is answered, the join has been handled.
        ASSERT_TRUE(pingAnswered(server, "v1", static_cast<int>(levels))) << levels << " levels";
        EXPECT_EQ(currentViewer(), "v1") << levels << " levels";
        EXPECT_FALSE(log.contains("viewer v2")) << levels << " levels\n" << log.text();
    }
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_EQ(server.openClientCount(), 1);

    // The limit itself: 64 levels are an ordinary join, and it takes over.
    ASSERT_TRUE(server.sendText(deepJoin("v2", options.password, 64)));
    auto start = server.waitForType("relay-start");
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ((*start)["to"], "v2");
    EXPECT_TRUE(pingAnswered(server, "v2", 64));
}

TEST_F(DeepJson, ViewerMessagesAndInputThroughTheServerNestedTooDeepAreDropped) {
    testsupport::LogRecorder log;
    ASSERT_TRUE(startHost().has_value());
    admitRelayOnly("v1");
    setDryInput(true);
    const std::string deep = std::string(64, '[') + std::string(64, ']'); // level 65 inside a message

    // A ping that would be answered, and a key that would be pressed, but for one deep value beside them.
    server.sendText(R"({"type":"vmsg","from":"v1","data":{"t":"ping","ts":1,"x":)" + deep + "}}");
    server.sendText(R"({"type":"input","from":"v1","data":{"t":"kd","k":67,"x":)" + deep + "}}");
    server.sendText(R"({"type":"input","from":"v1","data":{"t":"kd","k":68}})");
    ASSERT_TRUE(pingAnswered(server, "v1", 2));
    for (const auto& m : server.messages())
        EXPECT_EQ(m.data.find(R"("ts":1.0)"), std::string::npos) << m.data;
    // Input is handled in order: once the later key is down, the deep one has had its turn.
    EXPECT_TRUE(log.waitFor("[input] key down 68", 5s)) << log.text();
    EXPECT_FALSE(log.contains("[input] key down 67")) << log.text();
    setDryInput(false);
    EXPECT_EQ(currentViewer(), "v1");
    EXPECT_EQ(server.connectionCount(), 1);
}

} // namespace
