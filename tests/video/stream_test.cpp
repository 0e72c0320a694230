#include <gtest/gtest.h>

// Xlib's macros (None, Bool) come after GoogleTest's headers.
#include "capture/capture.h"
#include "rtc/websocket.h"
#include "session/session.h"
#include "signal/signal.h"
#include "support/log_recorder.h"
#include "support/ws_test_server.h"
#include "support/xvfb.h"
#include "video/video.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A video track that records what it is given, and can be made to refuse.
class FakeTrack : public rtc::Track {
public:
    bool sendFrame(const uint8_t* data, std::size_t size, double seconds) override {
        if (failing) throw std::runtime_error("the viewer went away");
        std::lock_guard lock(mutex);
        frames.emplace_back(data, data + size);
        times.push_back(seconds);
        return true;
    }
    bool isOpen() const override { return open; }
    std::string mid() const override { return "video"; }
    std::shared_ptr<rtc::RtpPacketizationConfig> rtpConfig() const override { return nullptr; }
    void onOpen(std::function<void()>) override {}
    void onClosed(std::function<void()>) override {}
    void onPictureLoss(std::function<void()>) override {}

    std::size_t count() {
        std::lock_guard lock(mutex);
        return frames.size();
    }

    std::atomic<bool> open{true};
    std::atomic<bool> failing{false};
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<double> times;
};

bool hasIdr(const std::vector<uint8_t>& unit, std::size_t from = 0) {
    for (std::size_t i = from; i + 3 < unit.size(); ++i)
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 5) return true;
    return false;
}

struct RelayFrame {
    std::string viewer;
    int kind = 0;
    bool key = false;
    uint64_t micros = 0;
    std::vector<uint8_t> unit;
};

RelayFrame parseRelay(const std::string& bytes) {
    RelayFrame frame;
    std::size_t idLength = static_cast<uint8_t>(bytes[0]);
    frame.viewer = bytes.substr(1, idLength);
    std::size_t at = 1 + idLength;
    frame.kind = static_cast<uint8_t>(bytes[at]);
    frame.key = bytes[at + 1] != 0;
    for (int i = 0; i < 8; ++i)
        frame.micros |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[at + 2 + i])) << (8 * i);
    frame.unit.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at + 10), bytes.end());
    return frame;
}

class StreamTest : public testing::Test {
protected:
    void SetUp() override {
        hostRunning = true; // each case runs in a process of its own under CTest
        requestKeyFrame();
        clearFrameSlot(); // no picture left over from another case
        options.fps = 30;
        options.bitrate = 2000;
        options.testPattern = true;
    }

    void connect() {
        socket = std::make_shared<rtc::WebSocket>();
        std::atomic<bool> opened{false};
        socket->onOpen([&] { opened = true; });
        socket->open(server.url());
        for (int i = 0; i < 200 && !opened; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(opened.load());
        newSession("viewer-1");
    }

    // The direct test's clock runs ahead of the real one by `skipped`.
    void newSession(const std::string& viewer) {
        session =
            std::make_shared<Session>([this] { return std::chrono::steady_clock::now() + skipped.load(); });
        session->viewerId = viewer;
        session->signalSocket = socket;
    }

    // The session starts on the relay (and its direct test, if asked), then the stream.
    void start(bool directTest = false) {
        startSession(session, "test");
        ASSERT_TRUE(server.waitForType("relay-start"));
        if (directTest) videoTrackOpened(session);
        stream = std::thread(streamThread, options);
    }

    void TearDown() override {
        hostRunning = false;
        if (stream.joinable()) stream.join();
        closeSession();
    }

    std::optional<RelayFrame> nextRelayFrame(std::chrono::milliseconds timeout = 5s) {
        auto bytes = server.waitForBinary(timeout);
        if (!bytes) return std::nullopt;
        return parseRelay(*bytes);
    }

    Options options;
    testsupport::Xvfb xvfb{"1280x720x24"};
    testsupport::WsTestServer server;
    std::shared_ptr<rtc::WebSocket> socket;
    std::shared_ptr<Session> session;
    std::atomic<std::chrono::steady_clock::duration> skipped{std::chrono::steady_clock::duration::zero()};
    std::thread stream;
};

} // namespace

TEST_F(StreamTest, RelayFramesCarryKeyFlagAndMicrosecondsSinceTheSessionBegan) {
    connect();
    start();
    auto first = nextRelayFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->viewer, "viewer-1");
    EXPECT_EQ(first->kind, 1);
    EXPECT_TRUE(first->key);
    EXPECT_TRUE(hasIdr(first->unit));
    EXPECT_LT(first->micros, 5000000u);
    uint64_t last = first->micros;
    for (int i = 0; i < 20; ++i) {
        auto frame = nextRelayFrame();
        ASSERT_TRUE(frame);
        EXPECT_GT(frame->micros, last);
        EXPECT_FALSE(frame->key) << "no key frame without a request";
        last = frame->micros;
    }
    requestKeyFrame();
    bool sawKey = false;
    for (int i = 0; i < 5 && !sawKey; ++i)
        sawKey = nextRelayFrame()->key;
    EXPECT_TRUE(sawKey);

    std::this_thread::sleep_for(1200ms);
    const StreamStats stats = streamStatsSnapshot();
    EXPECT_GT(stats.fps, 5);
    EXPECT_GT(stats.kbps, 0);
    EXPECT_EQ(stats.width, 1280);
    EXPECT_EQ(stats.height, 720);
    EXPECT_EQ(stats.grabber, "X11");
    EXPECT_NE(stats.encoder.find("OpenH264"), std::string::npos);
    EXPECT_EQ(targetBitrateKbps(), 2000);
}

TEST_F(StreamTest, DirectTestSendsBothWaysAndSilenceHandsOverToTheTrack) {
    connect();
    auto track = std::make_shared<FakeTrack>();
    session->videoTrack = track;
    testsupport::LogRecorder recorder;
    start(true);

    ASSERT_TRUE(nextRelayFrame());
    for (int i = 0; i < 100 && track->count() < 3; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(track->count(), 3u) << "both ways during the test";

    // The viewer vanishes from the direct path: the relay goes on, the encoder stays.
    track->failing = true;
    server.waitForBinary(1s);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(nextRelayFrame()) << "the relay send is still attempted";
    track->failing = false;

    // No answer for more than 15 seconds: the track alone, and a key frame first.
    const std::size_t before = track->count();
    skipped = 16s;
    for (int i = 0; i < 100 && session->relayActive(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(session->relayActive());
    EXPECT_FALSE(session->directTestRunning());
    for (int i = 0; i < 100 && track->count() < before + 5; ++i)
        std::this_thread::sleep_for(20ms);
    hostRunning = false;
    stream.join();
    std::string log = recorder.text();
    EXPECT_NE(log.find("[webrtc] no answer from the viewer: switching to the direct path"),
              std::string::npos);
    EXPECT_NE(log.find("[stream] video track send failed: the viewer went away"), std::string::npos);
    EXPECT_EQ(log.find("encoder error"), std::string::npos) << log;
    EXPECT_EQ(log.find("switching to the software encoder"), std::string::npos);

    std::lock_guard lock(track->mutex);
    ASSERT_GT(track->frames.size(), before + 1);
    bool keyAfterSwitch = false;
    for (std::size_t i = before; i < track->frames.size() && i < before + 3; ++i)
        keyAfterSwitch = keyAfterSwitch || hasIdr(track->frames[i]);
    EXPECT_TRUE(keyAfterSwitch);
    for (std::size_t i = 1; i < track->times.size(); ++i)
        EXPECT_GT(track->times[i], track->times[i - 1]);
}

TEST_F(StreamTest, AKeyFrameRequestWithoutAPictureWaitsInsteadOfSpinning) {
    connect();
    unsetenv("DISPLAY"); // the capture thread gets no picture at all
    requestKeyFrame();
    testsupport::LogRecorder recorder;
    timespec cpuStart{}, cpuEnd{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuStart);
    start();
    std::this_thread::sleep_for(1000ms);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuEnd);
    hostRunning = false;
    stream.join();
    const double cpu = (cpuEnd.tv_sec - cpuStart.tv_sec) + (cpuEnd.tv_nsec - cpuStart.tv_nsec) / 1e9;
    EXPECT_LT(cpu, 0.3) << "seconds of processor time in one second";
    EXPECT_TRUE(keyFrameRequestPending()) << "the request stays until a picture is encoded";
    EXPECT_EQ(server.messageCount(), 1u) << "nothing after the relay start";
}

// The encoder gets a bitrate it takes; the rest of the host keeps the one it was given.
TEST_F(StreamTest, ABitrateTheEncoderRefusesStillGivesVideo) {
    connect();
    for (const int kbps : {INT32_MAX, 0}) {
        testsupport::LogRecorder log;
        // A viewer of its own per run, so a frame still on its way from the run before is told apart.
        const std::string viewer = "viewer-" + std::to_string(kbps);
        newSession(viewer);
        options.bitrate = kbps;
        hostRunning = true;
        requestKeyFrame();
        start();
        auto first = nextRelayFrame();
        while (first && first->viewer != viewer)
            first = nextRelayFrame();
        ASSERT_TRUE(first) << kbps;
        EXPECT_TRUE(first->key) << kbps;
        EXPECT_TRUE(hasIdr(first->unit)) << kbps;
        EXPECT_EQ(targetBitrateKbps(), kbps);
        EXPECT_TRUE(log.contains("[stream] 1280x720 @30fps, " + std::to_string(kbps) + " kbps, encoder: "))
            << log.text();
        EXPECT_TRUE(log.contains("[encoder] bitrate " + std::to_string(kbps) + " kbps is outside"))
            << log.text();
        hostRunning = false;
        stream.join();
    }
}

namespace {

// Holds the stream thread once, inside one turn, after it took its viewer and before its wait.
class TurnGate {
public:
    TurnGate() {
        setStreamTurnHookForTests([this] {
            if (!armed.exchange(false)) return;
            entered.set_value();
            released.get_future().wait();
        });
    }
    ~TurnGate() {
        open();
        setStreamTurnHookForTests(nullptr);
    }
    void arm() { armed = true; }
    bool waitHeld() { return entered.get_future().wait_for(10s) == std::future_status::ready; }
    void open() {
        if (!opened.exchange(true)) released.set_value();
    }

private:
    std::atomic<bool> armed{false};
    std::atomic<bool> opened{false};
    std::promise<void> entered;
    std::promise<void> released;
};

} // namespace

// A turn that took the old viewer before a replacement ends without the new viewer's key frame.
TEST_F(StreamTest, AReplacingRelayViewerGetsAKeyFrameFirst) {
    connect();
    start();
    ASSERT_TRUE(nextRelayFrame());
    TurnGate gate;
    gate.arm();
    ASSERT_TRUE(gate.waitHeld());
    newSession("viewer-2");
    startSession(session, "test"); // asks for a key frame, as every relay start does
    auto start = server.waitForJson([](const nlohmann::json& m) { return m.value("to", "") == "viewer-2"; });
    ASSERT_TRUE(start);
    gate.open();
    std::optional<RelayFrame> first = nextRelayFrame();
    while (first && first->viewer != "viewer-2")
        first = nextRelayFrame();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->key);
    EXPECT_TRUE(hasIdr(first->unit));
}

// The refusals and the lowered bitrate of a congested viewer do not carry over to the next one.
TEST_F(StreamTest, ANewViewerAfterACongestedOneStartsAtTheConfiguredBitrateWithNoDrops) {
    options.bitrate = 20000;
    connect();
    start();
    ASSERT_TRUE(nextRelayFrame());
    ASSERT_EQ(targetBitrateKbps(), 20000);
    // The viewer stops reading, with more queued for it than the relay lets wait.
    server.setReading(false);
    std::vector<uint8_t> backlog(4 << 20, 0);
    const std::string filler = "filler";
    backlog[0] = static_cast<uint8_t>(filler.size());
    std::copy(filler.begin(), filler.end(), backlog.begin() + 1);
    ASSERT_TRUE(socket->send(backlog.data(), backlog.size()));
    for (int i = 0; i < 3000 && targetBitrateKbps() == 20000; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_LT(targetBitrateKbps(), 20000) << "the relay never refused a frame";

    TurnGate gate;
    gate.arm();
    ASSERT_TRUE(gate.waitHeld());
    server.setReading(true);
    for (int i = 0; i < 1000 && socket->bufferedAmount() > 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(socket->bufferedAmount(), 0u);
    newSession("viewer-2");
    startSession(session, "test");
    gate.open();
    std::optional<RelayFrame> first = nextRelayFrame(10s);
    while (first && first->viewer != "viewer-2")
        first = nextRelayFrame(10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(targetBitrateKbps(), 20000);
    // Past its first full second, the statistics are of its own window.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(streamStatsSnapshot().dropped, 0u);
}
