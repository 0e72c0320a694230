// The enrolment exchange on its own short-lived socket.
#include "signal/host_fixture.h"

#include <gmock/gmock.h>

using namespace hosttest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const json consoleRequest = {{"type", "enroll"}, {"user", "me"}, {"password", "pw-secret"}, {"name", "pc"}};

class Enrolment : public HostFixture {
protected:
    // The server answers the request with these texts, then does what `after` says.
    void answerWith(std::vector<std::string> replies, bool closeAfter = false) {
        server.onMessage([this, replies, closeAfter](const testsupport::WsMessage& message) {
            if (!message.text) return;
            for (const auto& reply : replies)
                server.sendText(reply, message.connection);
            if (closeAfter) server.closeClient(1000, message.connection);
        });
    }
};

TEST_F(Enrolment, Replies) {
    struct Case {
        const char* label;
        std::vector<std::string> replies;
        bool close;
        json expected;
    } cases[] = {
        {"enrolled",
         {R"({"type":"enrolled","id":"d1","token":"t1","name":"pc2"})"},
         false,
         {{"type", "enrolled"}, {"id", "d1"}, {"token", "t1"}, {"name", "pc2"}}},
        {"refused",
         {R"({"type":"enroll-failed","message":"帳號或密碼錯誤"})"},
         false,
         {{"type", "enroll-failed"}, {"message", "帳號或密碼錯誤"}}},
        {"another message first",
         {R"({"type":"error","code":"x"})", "not json", R"({"type":"enrolled","id":"d","token":"t"})"},
         false,
         {{"type", "enrolled"}, {"id", "d"}, {"token", "t"}}},
        {"a reply nested too deep is no reply",
         {R"({"type":"enrolled","id":"deep","token":"t","x":)" + std::string(64, '[') + std::string(64, ']') +
              "}",
          R"({"type":"enrolled","id":"d","token":"t"})"},
         false,
         {{"type", "enrolled"}, {"id", "d"}, {"token", "t"}}},
        {"server closes", {}, true, {{"type", "enroll-failed"}, {"message", "伺服器關閉了連線"}}},
        {"missing token",
         {R"({"type":"enrolled","id":"d1","name":"pc"})"},
         false,
         {{"type", "enroll-failed"}, {"message", "伺服器的回覆不完整（缺少裝置 ID 或權杖）"}}},
        {"empty id",
         {R"({"type":"enrolled","id":"","token":"t"})"},
         false,
         {{"type", "enroll-failed"}, {"message", "伺服器的回覆不完整（缺少裝置 ID 或權杖）"}}},
        {"never answers", {}, false, {{"type", "enroll-failed"}, {"message", "逾時，伺服器沒有回應"}}},
    };
    SignalTimings timings = signalTimings();
    timings.enrollTimeout = 400ms;
    setSignalTimings(timings);
    for (const auto& c : cases) {
        answerWith(c.replies, c.close);
        std::size_t before = server.messageCount();
        json reply = requestEnroll(options, server.url(), consoleRequest);
        EXPECT_EQ(reply, c.expected) << c.label;
        auto sent = server.messages();
        ASSERT_EQ(sent.size(), before + 1) << c.label;
        EXPECT_EQ(sent.back().data, R"({"name":"pc","password":"pw-secret","type":"enroll","user":"me"})");
    }
}

// Servers that fail: the exchange waits for a reply (no longer than the injected wait) and names
// what happened.
TEST_F(Enrolment, ServersThatFail) {
    using Mode = testsupport::WsTestServer::Mode;
    struct Case {
        const char* label;
        Mode mode;
        bool dropAfterTheRequest; // the server reads the request, then drops the connection
        const char* message;
    } cases[] = {
        {"accepts TCP and never answers", Mode::NoHandshake, false, "逾時，伺服器沒有回應"},
        {"drops the connection after the open", Mode::DropAfterHandshake, false, "伺服器關閉了連線"},
        {"drops the connection after the request", Mode::Normal, true, "伺服器關閉了連線"},
        {"answers the handshake, then nothing", Mode::Normal, false, "逾時，伺服器沒有回應"},
    };
    SignalTimings timings = signalTimings();
    timings.enrollTimeout = 400ms;
    setSignalTimings(timings);
    for (const auto& c : cases) {
        server.setMode(c.mode);
        server.onMessage([this, drop = c.dropAfterTheRequest](const testsupport::WsMessage& message) {
            if (drop) server.dropClient(message.connection);
        });
        json reply = requestEnroll(options, server.url(), consoleRequest);
        EXPECT_EQ(reply, json({{"type", "enroll-failed"}, {"message", c.message}})) << c.label;
    }
}

// The socket's own limit on reaching the server is longer than the wait for the reply, so a slow
// server gets the whole wait and the time-out says so; it still ends an attempt that never opens.
TEST_F(Enrolment, TheSocketNeverCutsTheReplyWaitShort) {
    const auto limit = makeWebSocketConfig(options).connectionTimeout;
    EXPECT_GT(limit, SignalTimings{}.enrollTimeout);
    EXPECT_GT(limit.count(), 0);
}

TEST_F(Enrolment, UnreachableServer) {
    std::string url = server.url();
    server.stopListening();
    json reply = requestEnroll(options, url, consoleRequest);
    EXPECT_EQ(reply["type"], "enroll-failed");
    EXPECT_THAT(reply["message"].get<std::string>(), HasSubstr("無法連到伺服器："));
}

// Answers the console prompts through standard input.
void feedStdin(const std::string& answers) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
    close(fds[1]);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
}

TEST_F(Enrolment, ConsoleSuccessFillsTheSettings) {
    answerWith({R"({"type":"enrolled","id":"d1","token":"t1"})"});
    feedStdin("my-pc\nme\npw-secret\n");
    Settings settings;
    settings.server = "keep";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(enrollInConsole(options, settings));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(settings.id, "d1");
    EXPECT_EQ(settings.token, "t1");
    EXPECT_EQ(settings.name, "my-pc"); // the entered name when the server gives none
    EXPECT_EQ(settings.server, "keep");
    EXPECT_THAT(out, HasSubstr("  完成！這台電腦已加入帳號「me」，名稱：my-pc\n\n"));
    EXPECT_THAT(out, Not(HasSubstr("pw-secret")));
    auto sent = server.messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, R"({"name":"my-pc","password":"pw-secret","type":"enroll","user":"me"})");
}

TEST_F(Enrolment, ConsoleFailuresKeepTheOldEnrolment) {
    answerWith({R"({"type":"enrolled","id":"new-id"})"});
    feedStdin("\nme\npw\nme\npw\nme\npw\n");
    Settings settings;
    settings.id = "old-id";
    settings.token = "old-token";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(enrollInConsole(options, settings));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(settings.id, "old-id");
    EXPECT_EQ(settings.token, "old-token");
    std::size_t failures = 0;
    for (auto at = out.find("  失敗："); at != std::string::npos; at = out.find("  失敗：", at + 1))
        ++failures;
    EXPECT_EQ(failures, 3u);
    EXPECT_EQ(server.messageCount(), 3u);
}

TEST_F(Enrolment, EmptyAccountEndsWithoutConnecting) {
    feedStdin("\n\npw\n");
    Settings settings;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(enrollInConsole(options, settings));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(server.tcpConnectionCount(), 0);
}

TEST_F(Enrolment, WindowCallbackUsesTheGivenServer) {
    answerWith({R"({"type":"enrolled","id":"d","token":"t","name":"n"})"});
    Options other = options;
    other.server = "ws://127.0.0.1:1/";
    json reply =
        enrollFromOptions(other, server.url(), {{"type", "enroll"}, {"code", "123456"}, {"name", "pc"}});
    EXPECT_EQ(reply["type"], "enrolled");
    EXPECT_EQ(server.messages().at(0).data, R"({"code":"123456","name":"pc","type":"enroll"})");
}

} // namespace
