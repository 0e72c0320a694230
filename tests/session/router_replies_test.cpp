// The router's replies as the server receives them: a Session whose signalling socket is a real
// WebSocket connected to the in-process test server.
#include "capture/capture.h"
#include "session/session.h"
#include "support/viewer_socket.h"
#include "support/ws_test_server.h"
#include "video/video.h"

#include <gtest/gtest.h>

#include <memory>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class RouterRepliesTest : public ::testing::Test {
protected:
    void SetUp() override {
        socket = testsupport::openViewerSocket(server);
        ASSERT_TRUE(socket->isOpen());
        testsupport::startTestSession(socket, "viewer-7");
        ASSERT_TRUE(server.waitForText(3s)) << "the relay start";
        selectMonitor(0);
    }
    void TearDown() override {
        closeSession();
        if (socket) socket->close();
    }

    // The "data" of the next "hmsg" for our viewer, with the raw text.
    std::optional<json> nextReply(std::string* raw = nullptr, std::chrono::milliseconds timeout = 3s) {
        auto text = server.waitForText(timeout);
        if (!text) return std::nullopt;
        json envelope = json::parse(*text, nullptr, false);
        if (!envelope.is_object() || envelope.value("type", "") != "hmsg" ||
            envelope.value("to", "") != "viewer-7")
            return std::nullopt;
        if (raw) *raw = *text;
        return envelope["data"];
    }

    testsupport::WsTestServer server;
    std::shared_ptr<rtc::WebSocket> socket;
};

TEST_F(RouterRepliesTest, PongCarriesTheStatisticsAndTheTarget) {
    updateStreamStats([](StreamStats& stats) {
        stats.fps = 29.5;
        stats.kbps = 1234.5;
        stats.captureMs = 1.25;
        stats.convertMs = 2.5;
        stats.encodeMs = 3.75;
        stats.width = 640;
        stats.height = 480;
        stats.encoder = "OpenH264";
        stats.grabber = "X11 SHM";
        stats.dropped = 3;
    });
    setTargetBitrate(2500);

    onViewerMessage({{"t", "ping"}, {"ts", 123}});
    std::string raw;
    auto pong = nextReply(&raw);
    ASSERT_TRUE(pong);
    EXPECT_EQ(
        raw,
        R"({"data":{"cap":1.25,"capture":"X11 SHM","conv":2.5,"drops":3,"enc":3.75,"encoder":"OpenH264",)"
        R"("fps":29.5,"h":480,"kbps":1234.5,"t":"pong","target":2500,"ts":123.0,"w":640},)"
        R"("to":"viewer-7","type":"hmsg"})");

    // A wrong type gets no answer; a missing "ts" is 0.0.
    onViewerMessage({{"t", "ping"}, {"ts", "NaN"}});
    onViewerMessage({{"t", "ping"}});
    pong = nextReply(&raw);
    ASSERT_TRUE(pong);
    EXPECT_NE(raw.find(R"("ts":0.0)"), std::string::npos) << raw;
}

TEST_F(RouterRepliesTest, MonitorsMessageOnHelloAndMon) {
    const std::vector<MonitorInfo> monitors = listMonitors();

    onViewerMessage({{"t", "hello"}});
    auto reply = nextReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["t"], "monitors");
    ASSERT_TRUE((*reply)["list"].is_array());
    ASSERT_EQ((*reply)["list"].size(), monitors.size());
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const json& m = (*reply)["list"][i];
        EXPECT_EQ(m, (json{{"i", i},
                           {"w", monitors[i].rect.width()},
                           {"h", monitors[i].rect.height()},
                           {"primary", monitors[i].primary},
                           {"virtual", false}}));
    }
    EXPECT_EQ((*reply)["cur"], 0);

    for (int i : {-1, 0}) {
        onViewerMessage({{"t", "mon"}, {"i", i}});
        reply = nextReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["t"], "monitors");
        EXPECT_EQ((*reply)["cur"], i);
    }
}

TEST_F(RouterRepliesTest, CtrlAltDelWithoutTheServiceTellsTheViewer) {
    onViewerMessage({{"t", "sas"}});
    auto reply = nextReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply,
              (json{{"t", "notice"},
                    {"text", "Ctrl+Alt+Del 需要把對方電腦的 tovrex 安裝成服務（以系統管理員執行 tovrex.exe "
                             "--install-service）"}}));
}

} // namespace
