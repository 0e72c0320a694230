// What the host sends the current viewer through the server, byte for byte.
#include "platform/timer.h"
#include "signal/host_fixture.h"

#include <future>

using namespace hosttest;

namespace {

class ViewerChannel : public HostFixture {};

std::vector<uint8_t> bytesOf(const std::string& data) {
    return {data.begin(), data.end()};
}

TEST_F(ViewerChannel, NothingWithoutASession) {
    EXPECT_FALSE(sendToViewer({{"t", "x"}}));
    uint8_t payload[] = {2, 0};
    EXPECT_FALSE(sendBinaryToViewer(payload, sizeof payload, 1 << 20));
    EXPECT_EQ(viewerBufferedAmount(), 0u);
    EXPECT_EQ(currentViewerAccount(), "");
}

TEST_F(ViewerChannel, RelayFrameLayout) {
    ASSERT_TRUE(startHost().has_value());
    admitRelayOnly("viewer-09");
    std::vector<uint8_t> accessUnit(1000);
    for (std::size_t i = 0; i < accessUnit.size(); ++i)
        accessUnit[i] = static_cast<uint8_t>(i * 7);
    accessUnit[0] = 0, accessUnit[1] = 0, accessUnit[2] = 0, accessUnit[3] = 1;
    auto session = currentSession();
    ASSERT_TRUE(sendRelayFrame(*session, accessUnit.data(), accessUnit.size(), true, 0x0102030405060708ull));
    auto frame =
        server.waitFor([](const testsupport::WsMessage& m) { return !m.text && m.data.size() == 1020; });
    ASSERT_TRUE(frame.has_value());
    auto bytes = bytesOf(frame->data);
    EXPECT_EQ(bytes[0], 9);
    EXPECT_EQ(frame->data.substr(1, 9), "viewer-09");
    EXPECT_EQ(bytes[10], 1); // kind
    EXPECT_EQ(bytes[11], 1); // key frame
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(bytes[12 + i], 8 - i); // little-endian time stamp
    EXPECT_TRUE(std::equal(accessUnit.begin(), accessUnit.end(), bytes.begin() + 20));

    uint8_t payload[] = {2, 'a', 'b'};
    ASSERT_TRUE(sendBinaryToViewer(payload, sizeof payload, 0)); // buffered 0 == limit 0 still sends
    auto file =
        server.waitFor([](const testsupport::WsMessage& m) { return !m.text && m.data.size() == 13; });
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->data, std::string("\x09viewer-09\x02"
                                      "ab",
                                      13));
}

TEST_F(ViewerChannel, ViewerMessagesAreCompactSortedUtf8) {
    ASSERT_TRUE(startHost().has_value());
    admitRelayOnly("v1");
    EXPECT_TRUE(sendToViewer({{"t", "chat"}, {"text", "你好"}, {"a", 1}}));
    auto text = server.waitForText([](const std::string& t) { return t.find("hmsg") != std::string::npos; });
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, R"({"data":{"a":1,"t":"chat","text":"你好"},"to":"v1","type":"hmsg"})");
    EXPECT_FALSE(sendToViewer({{"t", "chat"}, {"text", std::string("\xff\xfe", 2)}}));
}

TEST_F(ViewerChannel, BufferedAmountStopsRelayFramesPastTwoMebibytes) {
    ASSERT_TRUE(startHost().has_value());
    admitRelayOnly("v1");
    server.setReading(false);
    std::vector<uint8_t> accessUnit(1 << 20, 0x11);
    auto session = currentSession();
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        if (!sendRelayFrame(*session, accessUnit.data(), accessUnit.size(), false, 0)) refused = true;
    }
    ASSERT_TRUE(refused);
    EXPECT_GT(viewerBufferedAmount(), 2097152u);
    uint8_t payload[] = {2};
    EXPECT_FALSE(sendBinaryToViewer(payload, 1, 2097152));
    EXPECT_TRUE(sendToViewer({{"t", "still text"}})); // text is not held back by the relay limit
    server.setReading(true);
}

TEST_F(ViewerChannel, ViewerIdsLongerThanTheLengthByteAreRefused) {
    ASSERT_TRUE(startHost().has_value());
    std::string longId(300, 'x');
    admitRelayOnly(longId);
    auto session = currentSession();
    uint8_t frame[] = {0, 0, 0, 1, 0x65};
    EXPECT_FALSE(sendRelayFrame(*session, frame, sizeof frame, true, 1));
    EXPECT_FALSE(sendBinaryToViewer(frame, sizeof frame, 1 << 20));
    EXPECT_TRUE(sendToViewer({{"t", "x"}}));
}

TEST_F(ViewerChannel, ByeClosesOnlyTheSessionItWasFor) {
    ASSERT_TRUE(startHost().has_value());
    admitRelayOnly("v1");
    endSessionFromHost();
    auto bye = server.waitForText([](const std::string& t) { return t.find("bye") != std::string::npos; });
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ(*bye, R"({"data":{"t":"bye"},"to":"v1","type":"hmsg"})");
    EXPECT_TRUE(waitUntil([&] { return currentSession() == nullptr; }, 2s));

    admitRelayOnly("v2");
    endSessionFromHost();
    admitRelayOnly("v3"); // within the 300 ms
    // Timers run in due order on one thread: once this one has run, the close for v2 would have too.
    std::promise<void> passed;
    Timer marker = runAfter(300ms, [&] { passed.set_value(); });
    passed.get_future().wait();
    EXPECT_EQ(currentViewer(), "v3");
}

} // namespace
