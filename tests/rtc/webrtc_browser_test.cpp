// The engine against headless Chromium through the rig, inside a private network namespace:
// video decoded, the offer's identities, the input channel both ways, picture-loss reports, and the
// relay path through a local coturn.
#include "webrtc_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using harness::HostSocket;
using harness::Streamer;

const char* hostId = "512340987";

// The engine answers the query on its callback thread; the wait is only for that answer.
std::optional<rtc::PeerConnection::CandidateTypes> selectedPair(rtc::PeerConnection& pc) {
    auto answer = std::make_shared<std::promise<std::optional<rtc::PeerConnection::CandidateTypes>>>();
    auto reply = answer->get_future();
    pc.selectedCandidateTypes([answer](auto types) { answer->set_value(types); });
    if (reply.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return reply.get();
}

class WebRtcBrowser : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rtc::initEngine();
        rig = new e2e::Rig(true);
        host = new HostSocket(*rig, hostId);
    }
    static void TearDownTestSuite() {
        delete host;
        delete rig;
        host = nullptr;
        rig = nullptr;
    }
    void SetUp() override {
        if (!std::getenv("TOVREX_IN_NETNS")) GTEST_SKIP() << "browser tests run inside tests/e2e/netns-run";
    }

    int openViewer(const std::string& extra = "") {
        return rig->openPage(std::string("id=") + hostId + "&password=pw&autojoin=1" + extra);
    }
    int64_t pageNumber(int page, const char* key) {
        auto s = rig->stats(page);
        return s.contains(key) && s[key].is_number() ? s[key].get<int64_t>() : 0;
    }

    static e2e::Rig* rig;
    static HostSocket* host;
};

e2e::Rig* WebRtcBrowser::rig = nullptr;
HostSocket* WebRtcBrowser::host = nullptr;

TEST_F(WebRtcBrowser, ChromiumDecodesTheVideoAndTalksOnTheInputChannel) {
    const int page = openViewer();
    auto link = host->acceptViewer({});
    Streamer streamer(link, 640, 360, 30, 800);

    ASSERT_TRUE(e2e::waitUntil([&] { return pageNumber(page, "rtcFramesDecoded") > 0; }, 15s))
        << rig->stats(page).dump();
    EXPECT_TRUE(link->connected);
    EXPECT_TRUE(link->track->isOpen());

    // Who the browser says the track and stream are: the offer's msid.
    auto stats = rig->stats(page);
    EXPECT_EQ(stats["rtcTrack"]["trackId"], "tovrex-video");
    EXPECT_EQ(stats["rtcTrack"]["streamId"], "tovrex-stream");
    EXPECT_EQ(stats["rtcSize"]["w"], 640);
    for (const char* line : {"a=ssrc:42 cname:tovrex-video", "a=ssrc:42 msid:tovrex-stream tovrex-video",
                             "a=msid:tovrex-stream tovrex-video", "a=mid:video"})
        EXPECT_NE(link->offer.find(std::string(line) + "\r\n"), std::string::npos) << line;

    // Input from the page arrives on the channel, in order, as the page wrote it.
    ASSERT_TRUE(e2e::waitUntil([&] { return link->channelOpen.load(); }, 5s));
    ASSERT_TRUE(e2e::waitUntil([&] { return rig->stats(page)["dcState"] == "open"; }, 5s));
    EXPECT_EQ(rig->eval(page, "tovrexSendInput({t:'mm',x:0.25,y:0.75})"), "dc");
    rig->eval(page, "tovrexSendInput({t:'kd',k:65})");
    rig->eval(page, "tovrexSendInput({t:'txt',s:'héllo 世界'})");
    ASSERT_TRUE(e2e::waitUntil([&] { return link->received().size() >= 3; }, 5s));
    auto got = link->received();
    EXPECT_EQ(got[0], R"({"t":"mm","x":0.25,"y":0.75})");
    EXPECT_EQ(got[1], R"({"t":"kd","k":65})");
    EXPECT_EQ(got[2], R"({"t":"txt","s":"héllo 世界"})");

    // And the host's side of the channel reaches the page.
    EXPECT_TRUE(link->channel->send(std::string("from the host")));
    EXPECT_TRUE(link->channel->send(rtc::Binary{1, 2, 3}));
    EXPECT_TRUE(e2e::waitUntil(
        [&] { return rig->stats(page)["dcMessages"].dump().find("from the host") != std::string::npos; },
        5s));

    auto pair = selectedPair(*link->pc);
    ASSERT_TRUE(pair.has_value());
    EXPECT_FALSE(pair->first.empty());

    // The page closes the channel: the host hears of it, and the video goes on.
    EXPECT_EQ(rig->eval(page, "tovrexCloseChannel()"), true);
    EXPECT_TRUE(e2e::waitUntil([&] { return link->channelClosed.load(); }, 5s));
    EXPECT_FALSE(link->channel->isOpen());
    EXPECT_FALSE(link->channel->send(std::string("after the page closed it")));
    EXPECT_TRUE(link->track->isOpen());
    EXPECT_FALSE(pair->second.empty());

    streamer.stop();
    link->pc->close();
    EXPECT_FALSE(link->track->isOpen());
    EXPECT_FALSE(link->track->sendFrame(rtc::Binary{0, 0, 0, 1, 0x65}, 99.0));
    EXPECT_FALSE(link->channel->send(std::string("after close")));
    rig->post("/control/browser/close", {{"page", page}});
}

TEST_F(WebRtcBrowser, PictureLossFromTheBrowserReachesTheHost) {
    const int page = openViewer();
    auto link = host->acceptViewer({});
    Streamer streamer(link, 640, 360, 30, 800);
    // No key frame at all until the browser asks for one beyond the one made at connection.
    streamer.holdKeyFrames = true;

    ASSERT_TRUE(e2e::waitUntil([&] { return link->lossesAtOpen >= 0; }, 15s));
    ASSERT_TRUE(e2e::waitUntil([&] { return link->pictureLosses > link->lossesAtOpen + 1; }, 10s))
        << "losses " << link->pictureLosses << ", at open " << link->lossesAtOpen << ", page PLI "
        << rig->stats(page)["rtcPliSent"] << ", FIR " << rig->stats(page)["rtcFirSent"]
        << ", frames received " << rig->stats(page)["rtcFramesReceived"] << ", sent " << streamer.framesSent;
    EXPECT_EQ(pageNumber(page, "rtcFramesDecoded"), 0);
    streamer.holdKeyFrames = false;
    streamer.keyRequested = true;
    ASSERT_TRUE(e2e::waitUntil([&] { return pageNumber(page, "rtcFramesDecoded") > 0; }, 10s));
    auto stats = rig->stats(page);
    EXPECT_GT(stats["rtcPliSent"].get<int>() + stats["rtcFirSent"].get<int>(), 0) << stats.dump();
    streamer.stop();
    link->pc->close();
    rig->post("/control/browser/close", {{"page", page}});
}

// A coturn inside this namespace on its test address (libnice's sockets there get no answer from
// 127.0.0.1), relaying from the same address.
class Coturn {
public:
    Coturn(const std::string& address, uint16_t port, uint16_t tlsPort) {
        char dir[] = "/tmp/tovrex-turn-XXXXXX";
        if (!mkdtemp(dir)) return;
        folder = dir;
        // A throw-away certificate for TURN over TLS (libnice does not verify it).
        const std::string cert = folder + "/cert.pem", key = folder + "/key.pem";
        const std::string make =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=turn.test -keyout '" + key +
            "' -out '" + cert + "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) return;
        // Everything in a config file, so the test user's password stays off the command line.
        const std::string config = folder + "/turnserver.conf";
        if (FILE* f = std::fopen(config.c_str(), "w")) {
            std::fprintf(f,
                         "listening-ip=%s\nrelay-ip=%s\nlistening-port=%u\ntls-listening-port=%u\n"
                         "min-port=49200\nmax-port=49300\nlt-cred-mech\nrealm=tovrex.test\n"
                         "user=tovrex:s3cret/pass\nfingerprint\nno-dtls\nno-cli\nallow-loopback-peers\n"
                         "no-software-attribute\ncert=%s\npkey=%s\npidfile=%s/turn.pid\n"
                         "log-file=%s/turn.log\nsimple-log\nuserdb=%s/turn.db\n",
                         address.c_str(), address.c_str(), port, tlsPort, cert.c_str(), key.c_str(),
                         folder.c_str(), folder.c_str(), folder.c_str());
            std::fclose(f);
        }
        std::vector<std::string> args = {"turnserver", "-c", config};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid, "turnserver", &quiet, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&quiet);
    }
    ~Coturn() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            if (!e2e::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 3s)) {
                ::kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
        }
        if (!folder.empty()) std::system(("rm -rf '" + folder + "'").c_str());
    }
    bool running() const { return pid > 0; }
    // Its own log, for a failure message.
    std::string log() const {
        std::ifstream in(folder + "/turn.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Once it answers on UDP and listens on both TCP ports; a loaded machine takes seconds to get
    // there after the start, and an allocation sent before then is lost.
    bool waitUntilServing(const std::string& address, uint16_t port, uint16_t tlsPort) const {
        return e2e::waitUntil(
            [&] {
                return answersStunBinding(address, port) && hasSocket("/proc/net/tcp", port, "0A") &&
                       hasSocket("/proc/net/tcp", tlsPort, "0A");
            },
            30s);
    }

private:
    // One STUN Binding request over UDP, answered within 200 ms.
    static bool answersStunBinding(const std::string& address, uint16_t port) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        // Type 0x0001, no attributes, the magic cookie, a fixed transaction ID.
        const unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                                           3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
        bool answered = false;
        if (sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(sizeof request)) {
            pollfd p{fd, POLLIN, 0};
            unsigned char reply[512];
            answered = poll(&p, 1, 200) == 1 && recv(fd, reply, sizeof reply, 0) >= 20 && reply[0] == 0x01 &&
                       reply[1] == 0x01 && std::memcmp(reply + 8, request + 8, 12) == 0;
        }
        close(fd);
        return answered;
    }
    // A socket of this namespace bound to the port, in the kernel's state (hex, as in /proc/net).
    static bool hasSocket(const char* table, uint16_t port, const char* state) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        char wanted[8];
        std::snprintf(wanted, sizeof wanted, ":%04X", port);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, st;
            fields >> slot >> local >> remote >> st;
            if (local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0 && st == state)
                return true;
        }
        return false;
    }
    pid_t pid = -1;
    std::string folder;
};

TEST_F(WebRtcBrowser, RelayOnlyGoesThroughTurn) {
    const char* address = std::getenv("TOVREX_NETNS_ADDRESS");
    ASSERT_NE(address, nullptr);
    Coturn turn(address, 3478, 5349);
    ASSERT_TRUE(turn.running());
    ASSERT_TRUE(turn.waitUntilServing(address, 3478, 5349));

    struct Case {
        const char* name;
        rtc::IceServer::RelayType relay;
        uint16_t port;
    };
    for (const Case& c : {Case{"udp", rtc::IceServer::RelayType::TurnUdp, 3478},
                          Case{"tcp", rtc::IceServer::RelayType::TurnTcp, 3478},
                          Case{"tls", rtc::IceServer::RelayType::TurnTls, 5349}}) {
        SCOPED_TRACE(c.name);
        const int page = openViewer();
        rtc::Configuration config;
        config.iceTransportPolicy = rtc::TransportPolicy::Relay;
        rtc::IceServer server;
        server.hostname = address;
        server.port = c.port;
        server.type = rtc::IceServer::Type::Turn;
        server.username = "tovrex";
        server.password = "s3cret/pass";
        server.relayType = c.relay;
        config.iceServers.push_back(server);
        auto link = host->acceptViewer(config);
        EXPECT_NE(link->offer.find(" typ relay"), std::string::npos) << turn.log();
        EXPECT_EQ(link->offer.find(" typ host"), std::string::npos);
        Streamer streamer(link, 640, 360, 30, 800);
        ASSERT_TRUE(e2e::waitUntil([&] { return pageNumber(page, "rtcFramesDecoded") > 0; }, 15s))
            << rig->stats(page).dump();
        auto pair = selectedPair(*link->pc);
        ASSERT_TRUE(pair.has_value());
        EXPECT_EQ(pair->first, "relay");
        streamer.stop();
        link->pc->close();
        rig->post("/control/browser/close", {{"page", page}});
    }
}

} // namespace
