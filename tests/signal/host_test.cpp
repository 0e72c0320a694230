// The connect loop and the server's messages, against a real WebSocket server on 127.0.0.1.
#include "signal/host_fixture.h"
#include "support/log_recorder.h"

#include "support/test_certs.h"

#include <filesystem>
#include <gmock/gmock.h>

using namespace hosttest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The fixture builds a new server, Options and thread handle for each test, but cases looped
// inside one test share them. Such loops therefore set the options that differ in every case and
// stop the host before the next one starts.
class ConnectLoop : public HostFixture {};

TEST_F(ConnectLoop, WithoutServerRefusesAtOnce) {
    Options none;
    testing::internal::CaptureStdout();
    // runHost is called on the test's own thread, which works because it returns before entering
    // the loop when no server is set. If it began to connect or retry, this call would block the
    // test.
    EXPECT_EQ(runHost(none), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "請用 --server 指定伺服器。\n");
}

TEST_F(ConnectLoop, RegistersAndShowsTheBanner) {
    struct Case {
        std::string token;
        bool enrolled;
        std::string registerText;
        std::vector<std::string> banner;
    } cases[] = {
        {"",
         false,
         R"({"id":"123456789","role":"host","type":"register"})",
         {"\n  ==============================================\n   ID:       123456789\n   密碼:     123456\n"
          "   控制頁:   http://127.0.0.1:PORT/\n  ==============================================\n"
          "   關閉這個視窗即停止被遠端連線\n\n"}},
        {"tok-secret",
         true,
         R"({"id":"123456789","role":"host","token":"tok-secret","type":"register"})",
         {"\n  ==============================================\n   已上線：test-pc\n"
          "   在 http://127.0.0.1:PORT/ 登入帳號後，從電腦清單點選即可連線\n"
          "  ----------------------------------------------\n   臨時分享給別人：ID 123456789   密碼 123456\n"
          "  ==============================================\n   關閉這個視窗即停止被遠端連線\n\n"}},
    };
    for (const auto& c : cases) {
        options.token = c.token;
        testsupport::LogRecorder log;
        ASSERT_TRUE(startHost().has_value());
        // startHost has already waited for "register", so it is the last message received. The
        // comparison is on the raw text: nlohmann::json writes object keys in sorted order, hence
        // id, role, token, type, and without a token the key is absent, not empty.
        auto all = server.messages();
        EXPECT_EQ(all.back().data, c.registerText);
        server.sendJson({{"type", "registered"}, {"enrolled", c.enrolled}});
        // The banner is written when the host handles "registered", so the loop gets a moment to
        // do that before it is told to stop.
        std::this_thread::sleep_for(300ms);
        // Stopping joins the host thread, so result and the log are final when read below. A stop
        // by request gives 0, while -99 would mean runHost had not returned.
        stopHost();
        std::string out = log.text();
        std::string banner = c.banner.front();
        // The server's port is known only at run time. The 4 is the length of the placeholder
        // PORT, which occurs once in each expected banner.
        banner.replace(banner.find("PORT"), 4, std::to_string(server.port()));
        EXPECT_THAT(out, HasSubstr(banner));
        EXPECT_THAT(out, Not(HasSubstr("tok-secret")));
        EXPECT_EQ(result, 0);
    }
}

// In the window modes the log is a file and the window shows the password: the banner leaves it out.
TEST_F(ConnectLoop, AWindowedRunLeavesThePasswordOutOfTheBanner) {
    struct Case {
        std::string token;
        bool enrolled;
        std::string banner;
    } cases[] = {
        {"", false,
         "\n  ==============================================\n   ID:       123456789\n"
         "   控制頁:   http://127.0.0.1:PORT/\n  ==============================================\n"
         "   關閉這個視窗即停止被遠端連線\n"},
        {"tok-secret", true,
         "\n  ==============================================\n   已上線：test-pc\n"
         "   在 http://127.0.0.1:PORT/ 登入帳號後，從電腦清單點選即可連線\n"
         "  ----------------------------------------------\n   臨時分享給別人：ID 123456789\n"
         "  ==============================================\n   關閉這個視窗即停止被遠端連線\n\n"},
    };
    for (const auto& c : cases) {
        options.token = c.token;
        // The default password 123456 is also the start of the ID 123456789, which the banner does
        // show. A password that shares no such run of digits lets the check for its absence mean
        // something.
        options.password = "864213";
        options.windowed = true;
        testsupport::LogRecorder log;
        ASSERT_TRUE(startHost().has_value());
        server.sendJson({{"type", "registered"}, {"enrolled", c.enrolled}});
        // This text is in the banner's closing line, so once it is logged the ID and address lines
        // before it are there too, and no fixed sleep is needed.
        ASSERT_TRUE(log.waitFor("關閉這個視窗即停止被遠端連線"));
        stopHost();
        std::string banner = c.banner;
        banner.replace(banner.find("PORT"), 4, std::to_string(server.port()));
        EXPECT_THAT(log.text(), HasSubstr(banner));
        EXPECT_THAT(log.text(), Not(HasSubstr("864213")));
    }
}

TEST_F(ConnectLoop, ReconnectsAfterTheServerDrops) {
    ASSERT_TRUE(startHost().has_value());
    // The clock is read before the drop, so the measured time includes the whole retry delay of
    // 200 ms from SetUp. Read afterwards, it could miss part of the delay and fail at random.
    auto dropped = std::chrono::steady_clock::now();
    server.dropClient();
    // The count includes the connection that was just dropped, so 2 means one reconnect.
    ASSERT_TRUE(server.waitForConnectionCount(2, 3s));
    EXPECT_GE(std::chrono::steady_clock::now() - dropped, 200ms); // the retry delay
    auto again = server.waitForType("register", 2s);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)["id"], "123456789");
}

TEST_F(ConnectLoop, GeneratesIdAndPasswordWithoutLeadingZero) {
    // An empty ID and password make runHost generate them. It writes the password back into the
    // same Options object, which is how the test can read it after "register" has arrived.
    options.id.clear();
    options.password.clear();
    auto registered = startHost();
    ASSERT_TRUE(registered.has_value());
    std::string id = (*registered)["id"];
    EXPECT_EQ(id.size(), 9u);
    EXPECT_NE(id[0], '0');
    EXPECT_EQ(options.password.size(), 6u);
    EXPECT_NE(options.password[0], '0');
    // One start shows a single draw, and a generator that allowed a leading zero would pass that
    // nine times in ten. Over 2000 draws such a generator would practically be certain to fail.
    for (int i = 0; i < 2000; ++i) {
        std::string digits = randomDigits(6);
        ASSERT_EQ(digits.size(), 6u);
        ASSERT_NE(digits[0], '0');
        ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
    }
}

TEST_F(ConnectLoop, SecureServerTrustedThroughTheExportedRoots) {
    // The system trust store below the test root holds only the test CA.
    char pattern[] = "/tmp/tovrex-signal-XXXXXX";
    // mkdtemp replaces the X characters inside pattern itself, so pattern has to be a writable
    // array and not a pointer to a literal.
    std::string root = mkdtemp(pattern);
    std::filesystem::create_directories(root + "/etc/ssl/certs");
    // The test CA takes the place of the system bundle under the test root. It is the one
    // certificate there, which is why the log line below must report exactly 1 exported root.
    std::filesystem::copy_file(testsupport::testCerts().caPem, root + "/etc/ssl/certs/ca-certificates.crt");
    ::setenv("TOVREX_ROOT", root.c_str(), 1);
    testsupport::WsTestServer::Options tls;
    tls.tls = true;
    testsupport::WsTestServer secure(tls);
    options.server = secure.url();
    // startHost and stopHost work with the fixture's plain server, while this host connects to
    // secure. The flags, the thread and the shutdown are therefore handled by hand here.
    hostRunning = true;
    fatalStop = false;
    testsupport::LogRecorder log;
    hostThread = std::thread([this] { result = runHost(options); });
    auto registered = secure.waitForType("register", 10s);
    ASSERT_TRUE(registered.has_value());
    EXPECT_EQ((*registered)["id"], "123456789");
    EXPECT_TRUE(log.contains("[signal] 1 trusted root certificates exported for TLS\n")) << log.text();
    hostRunning = false;
    secure.dropClient();
    // The join comes before the variable is unset and the directory removed, so the host thread
    // cannot still be reading either. It also leaves the thread not joinable, which makes stopHost
    // in TearDown return at once.
    hostThread.join();
    ::unsetenv("TOVREX_ROOT");
    std::filesystem::remove_all(root);
}

TEST_F(ConnectLoop, FatalErrorsStopTheLoop) {
    struct Case {
        std::string token;
        std::string code;
        std::string text;
    } cases[] = {
        {"", "device-auth",
         "[!] ID 123456789 屬於帳號中已註冊的電腦，不能當作臨時 ID 使用。\n    請換一個 --id"},
        {"tok", "device-removed",
         "[!] 這台電腦已不在帳號的電腦清單中（可能在網頁上被移除了）。\n    請重新執行"},
    };
    for (const auto& c : cases) {
        options.token = c.token;
        // The server outlives the cases and its count keeps growing, so each case compares with
        // the count at its own start: 0 then 1 for the first, 1 then 2 for the second.
        int connectionsBefore = server.connectionCount();
        testsupport::LogRecorder log;
        ASSERT_TRUE(startHost().has_value());
        server.sendJson({{"type", "error"}, {"code", c.code}, {"message", "x"}});
        // The join comes without clearing hostRunning or dropping the client, so the loop has to
        // end through the error message alone. If it kept retrying, the test would hang here.
        hostThread.join();
        std::string out = log.text();
        EXPECT_EQ(result, 1);
        EXPECT_THAT(out, HasSubstr(c.text));
        EXPECT_THAT(out, Not(HasSubstr("retrying")));
        // Twice the 200 ms retry delay, long enough for a wrongly scheduled reconnect to show in
        // the count.
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(server.connectionCount(), connectionsBefore + 1);
    }
}

TEST_F(ConnectLoop, OtherErrorsAreOnlyLogged) {
    testsupport::LogRecorder log;
    ASSERT_TRUE(startHost().has_value());
    server.sendJson({{"type", "error"}, {"code", "rate"}, {"message", "slow down"}});
    // An error without code and message must be accepted too. It is logged with empty text, the
    // second of the two log lines expected below.
    server.sendJson({{"type", "error"}});
    std::this_thread::sleep_for(300ms);
    // Checked before stopHost, which drops the client itself and would hide whether the error had
    // closed the connection.
    EXPECT_EQ(server.openClientCount(), 1);
    stopHost();
    EXPECT_THAT(log.text(), HasSubstr("[signal] server error: slow down\n[signal] server error: \n"));
    EXPECT_EQ(result, 0);
}

class Admission : public HostFixture {
protected:
    // A host that asks the console user, with v1 waiting for the answer given through answer.
    void startWithV1AwaitingConsent() { startAwaitingConsent("v1", answer); }

    // A promise gives out its future once and takes one value, so startWithV1AwaitingConsent can
    // run once per test. Each test has its own fixture object and so a fresh promise.
    std::promise<int> answer;
};

TEST_F(Admission, PasswordsAndAccountOwners) {
    struct Case {
        const char* label;
        std::string token;
        json join;
        std::string reply; // the first reply, byte for byte; or the relay start
    } cases[] = {
        {"wrong password",
         "",
         {{"from", "v1"}, {"password", "000000"}},
         R"({"reason":"wrong password","to":"v1","type":"reject"})"},
        {"missing password",
         "",
         {{"from", "v1"}},
         R"({"reason":"wrong password","to":"v1","type":"reject"})"},
        {"right password",
         "",
         {{"from", "v1"}, {"password", "123456"}, {"forceRelay", true}},
         R"({"to":"v1","type":"relay-start"})"},
        {"authorized on a temporary host",
         "",
         {{"from", "v2"}, {"authorized", true}, {"forceRelay", true}},
         R"({"reason":"wrong password","to":"v2","type":"reject"})"},
        {"account owner",
         "tok",
         {{"from", "v3"}, {"authorized", true}, {"user", "amy"}, {"forceRelay", true}},
         R"({"to":"v3","type":"relay-start"})"},
        {"not authorized on an enrolled host",
         "tok",
         {{"from", "v4"}, {"authorized", false}},
         R"({"reason":"wrong password","to":"v4","type":"reject"})"},
    };
    for (const auto& c : cases) {
        // The token decides whether "authorized" counts: v3 gets in on it without a password
        // because the host has a token, while v2 sends the same flag to a host without one and is
        // rejected as a wrong password.
        options.token = c.token;
        ASSERT_TRUE(startHost().has_value()) << c.label;
        json message = c.join;
        message["type"] = "join";
        server.sendJson(message);
        // The predicate takes the first message that is not "register", whatever it is, so an
        // unexpected extra reply before the right one fails the comparison instead of being
        // skipped.
        auto reply = server.waitForJson([](const json& m) { return m.value("type", "") != "register"; }, 5s);
        ASSERT_TRUE(reply.has_value()) << c.label;
        EXPECT_EQ(reply->dump(), c.reply) << c.label;
        stopHost();
    }
}

TEST_F(Admission, AccountOwnerSessionCarriesTheAccount) {
    options.token = "tok";
    ASSERT_TRUE(startHost().has_value());
    server.sendJson(
        {{"type", "join"}, {"from", "v9"}, {"authorized", true}, {"user", "amy"}, {"forceRelay", true}});
    ASSERT_TRUE(server.waitForType("relay-start").has_value());
    EXPECT_EQ(currentViewerAccount(), "amy");
}

TEST_F(Admission, ConsentAnswers) {
    struct Case {
        // What the consent box returns: 1 admits the viewer, 0 is a refusal and -1 means nobody
        // answered. The last two differ for the viewer only in the reject reason.
        int answer;
        std::string reply;
    } cases[] = {
        {1, R"({"to":"v1","type":"relay-start"})"},
        {0, R"({"reason":"denied","to":"v1","type":"reject"})"},
        {-1, R"({"reason":"timeout","to":"v1","type":"reject"})"},
    };
    options.ask = true;
    for (const auto& c : cases) {
        // Starting from the current timings keeps the short values from SetUp, among them
        // consentSeconds of 2, which the box must receive as its second argument.
        SignalTimings timings = signalTimings();
        std::string asked;
        int askedSeconds = 0;
        // The host calls this outside the test's thread, and it writes to locals of this
        // iteration. They are read after the reply has arrived, which the host can send only once
        // the call has returned. The answer is captured by value.
        timings.askConsent = [&, answer = c.answer](const std::string& text, int seconds) {
            asked = text;
            askedSeconds = seconds;
            return answer;
        };
        setSignalTimings(timings);
        ASSERT_TRUE(startHost().has_value());
        server.sendJson(join("v1", {{"forceRelay", true}}));
        auto waiting = server.waitForJson([](const json& m) { return m.value("type", "") == "waiting"; });
        ASSERT_TRUE(waiting.has_value());
        EXPECT_EQ(waiting->dump(), R"({"to":"v1","type":"waiting"})");
        // This predicate would match "waiting" as well. It finds the final reply because the wait
        // above has already taken that message.
        auto reply = server.waitForJson([](const json& m) { return m.value("type", "") != "register"; });
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->dump(), c.reply);
        EXPECT_EQ(asked, "有人輸入了這台電腦的 ID 與密碼，想要從遠端看到並操作這台電腦。\n\n"
                         "要允許嗎？（30 秒內沒有回答會自動拒絕）");
        EXPECT_EQ(askedSeconds, 2);
        // The flag may be cleared slightly after the reply goes out. Waiting for it keeps a late
        // clear from falling into the next case, where startHost resets the same global flag.
        EXPECT_TRUE(waitUntil([] { return !consentPending.load(); }));
        stopHost();
        // The allowed case creates a session, and currentSession is shared by the whole process.
        // Closing it lets the next case begin without one.
        closeSession();
    }
}

TEST_F(Admission, OnlyOneConsentBoxAtATime) {
    // An ASSERT inside a helper returns from the helper alone. This wrapper ends the test as well,
    // so nothing below runs without a pending consent box.
    ASSERT_NO_FATAL_FAILURE(startWithV1AwaitingConsent());
    server.sendJson(join("v2", {{"forceRelay", true}}));
    // The extra fields override those that join fills in, so v3 sends a wrong password. It is told
    // so and not "busy", which shows that the password is checked before the pending box.
    server.sendJson(join("v3", {{"password", "bad"}}));
    auto busy = server.waitForJson([](const json& m) { return m.value("to", "") == "v2"; });
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(busy->dump(), R"({"reason":"busy","to":"v2","type":"reject"})");
    auto wrong = server.waitForJson([](const json& m) { return m.value("to", "") == "v3"; });
    ASSERT_TRUE(wrong.has_value());
    EXPECT_EQ((*wrong)["reason"], "wrong password");
    answer.set_value(1);
    auto start = server.waitForType("relay-start");
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ((*start)["to"], "v1");
}

TEST_F(Admission, YesAfterTheConnectionClosedServesNobody) {
    ASSERT_NO_FATAL_FAILURE(startWithV1AwaitingConsent());
    server.dropClient();
    // The answer is held back until the new connection has registered. The yes thus arrives while
    // a usable connection exists, and it must still not be applied to that one.
    ASSERT_TRUE(server.waitForType("register").has_value()); // the next round
    answer.set_value(1);
    EXPECT_TRUE(waitUntil([] { return !consentPending.load(); }));
    // The absence of a session has no event to wait for, so a session started late gets some time
    // to appear before the check.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(currentSession(), nullptr);
}

TEST_F(Admission, WrongPasswordsPausePasswordJoins) {
    options.token = "tok";
    ASSERT_TRUE(startHost().has_value());
    // Five is the throttle's limit within a minute. The guesses run from 999990 to 999994, so none
    // equals the real password 123456.
    for (int i = 0; i < 5; ++i)
        server.sendJson(join("guess" + std::to_string(i), {{"password", "99999" + std::to_string(i)}}));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(server.waitForType("reject").has_value());
    // The right password is refused now, with the same reply as a wrong one.
    server.sendJson(join("v1", {{"forceRelay", true}}));
    auto refused = server.waitForJson([](const json& m) { return m.value("to", "") == "v1"; });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->dump(), R"({"reason":"wrong password","to":"v1","type":"reject"})");
    // The account owner still gets in.
    server.sendJson({{"type", "join"}, {"from", "owner1"}, {"authorized", true}, {"forceRelay", true}});
    // The owner sends no password and is admitted through "authorized" on a host with a token. The
    // pause therefore covers password joins and leaves this way open.
    auto start = server.waitForType("relay-start");
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ((*start)["to"], "owner1");
}

class ServerMessages : public HostFixture {};

TEST_F(ServerMessages, LeaveClosesOnlyForTheCurrentViewer) {
    ASSERT_TRUE(startHost().has_value());
    admitRelayOnly("v1");
    // Neither a leave from another ID nor one with no sender may end v1's session. The sleep below
    // gives both time to take effect wrongly before the session is checked.
    server.sendJson({{"type", "leave"}, {"from", "someone-else"}});
    server.sendJson({{"type", "leave"}});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(currentViewer(), "v1");
    server.sendJson({{"type", "leave"}, {"from", "v1"}});
    EXPECT_TRUE(waitUntil([&] { return currentSession() == nullptr; }));
}

TEST_F(ServerMessages, ASecondJoinReplacesTheSession) {
    ASSERT_TRUE(startHost().has_value());
    admitRelayOnly("v1");
    // v1 has not left when v2 joins. The helper returns once v2 is the current viewer, so a host
    // that kept v1 or refused v2 would fail inside it.
    admitRelayOnly("v2");
    EXPECT_EQ(currentViewer(), "v2");
}

TEST_F(ServerMessages, BadInputLeavesHostAndSessionRunning) {
    ASSERT_TRUE(startHost().has_value());
    admitRelayOnly("v1");
    // The entries fail at different depths: some are not JSON or not objects, some have fields of
    // the wrong type, and those from v1 carry the current viewer's ID, so their bad payload is
    // what has to be rejected. A join for v2 that got through would show in the viewer check at
    // the end.
    const char* texts[] = {
        "not json",
        "[1,2,3]",
        "42",
        "\"registered\"",
        "{}",
        R"({"type":5})",
        R"({"type":"registered","enrolled":"yes"})",
        R"({"type":"error","code":7})",
        R"({"type":"join","from":7,"password":"123456"})",
        R"({"type":"join","from":"v2","password":123456})",
        R"({"type":"join","from":"v2","password":"123456","forceRelay":"yes"})",
        R"({"type":"leave","from":1})",
        R"({"type":"leave","from":null})",
        R"({"type":"vmsg","from":"v1","data":[1,2]})",
        R"({"type":"vmsg","from":"v1","data":"t"})",
        R"({"type":"vmsg","from":"v1"})",
        R"({"type":"input","from":"v1","data":1e300})",
        R"({"type":"input","from":"v1","data":{"t":"mm","x":1e300,"y":-1e300}})",
        R"({"type":"input","from":"v1"})",
        R"({"type":"relay-ctl","from":"v1","op":5})",
        R"({"type":"relay-ctl","from":"v1","op":"other"})",
        R"({"type":"answer","from":"v1","sdp":"not an sdp"})",
        R"({"type":"answer","from":"v1","sdp":17})",
        R"({"type":"enrolled","id":"x","token":"y"})",
        R"({"type":"what-is-this","from":"v1"})",
    };
    for (const char* text : texts)
        server.sendText(text);
    // The first byte of a frame is the length of the viewer ID, followed by the ID and then the
    // payload. In {2, 'v', '2', 2, 0, 0} the ID is "v2" and the payload 2, 0, 0. The ID must match
    // as a whole: {1, 'v', 2, 0} names "v", which is not "v1".
    const std::vector<std::vector<uint8_t>> frames = {
        {},
        {2, 'v', '1'},          // ID without payload
        {5, 'v', '1', 2},       // shorter than its ID length
        {2, 'v', '2', 2, 0, 0}, // another viewer
        {255, 'v'},             // a long ID that is not there
        {1, 'v', 2, 0},         // a prefix of the viewer's ID
    };
    for (const auto& frame : frames)
        server.sendBinary(frame);
    // Everything was dropped: the host still answers, on the same connection, and v1 keeps its session.
    server.sendJson(join("probe", {{"password", "wrong"}}));
    // Messages are handled in the order they arrive, so the reply to the probe also shows that the
    // host has got through everything sent before it.
    auto reply = server.waitForJson([](const json& m) { return m.value("to", "") == "probe"; });
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["reason"], "wrong password");
    // A count of 1 rules out a drop followed by a quick reconnect, which the open client count
    // alone would not reveal.
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_EQ(server.openClientCount(), 1);
    EXPECT_EQ(currentViewer(), "v1");
}

} // namespace
