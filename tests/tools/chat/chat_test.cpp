// The chat handler driven in-process: viewer messages through the router, replies as the server
// receives them, and chat.json in a temp settings folder.
#include "app/settings.h"
#include "session/session.h"
#include "support/viewer_socket.h"
#include "support/ws_test_server.h"
#include "tools/chat/chat.h"
#include "tools/chat/chat_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using chattest::readFile;
using chattest::writeFile;

// Keeps only the texts, in stored order, so a test can compare a whole history with a plain list
// and ignore the timestamps, which differ on each run.
std::vector<std::string> texts(const std::vector<ChatRecord>& records) {
    std::vector<std::string> out;
    for (const ChatRecord& record : records)
        out.push_back(record.t);
    return out;
}

// Each test gets its own settings folder and a viewer socket connected to a local server. Input
// goes in through direct handler calls; replies are read back from the server's side of the
// socket. The chat history itself is process-wide state, so both SetUp and TearDown must drop it.
class ChatTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/tovrex-chat-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        folder = pattern;
        setConfigDir(folder);
        setChatSettingsScope(SettingsScope::User);
        path = folder + "/chat.json";
        // Must come after the folder is set: the next access then loads from this test's folder
        // instead of showing records left by the test before.
        forgetChatHistoryForTests();
        socket = testsupport::openViewerSocket(server);
        ASSERT_TRUE(socket->isOpen());
    }
    void TearDown() override {
        closeSession();
        // The socket is still null when SetUp stopped at an earlier assertion, because googletest
        // runs TearDown even then.
        if (socket) socket->close();
        forgetChatHistoryForTests();
        fs::remove_all(folder);
    }

    // A new current viewer: an account viewer when the account is given, else a temporary one.
    void startViewer(const std::string& account) {
        // Ends the previous viewer's session first, so one test can switch between account and
        // temporary viewers on the same socket.
        closeSession();
        testsupport::startTestSession(socket, "viewer-7", account);
        // Takes the start message off the server's queue; otherwise the next nextReply would read
        // it in place of a chat reply.
        ASSERT_TRUE(server.waitForText(3s)) << "the relay start";
    }

    // Takes one message off the queue and unwraps its "data". Gives nullopt after 3 seconds of
    // silence, and also for text that is not JSON or an envelope of another type; such a message
    // is used up all the same.
    std::optional<json> nextReply() {
        auto text = server.waitForText(3s);
        if (!text) return std::nullopt;
        json envelope = json::parse(*text, nullptr, false);
        if (!envelope.is_object() || envelope.value("type", "") != "hmsg") return std::nullopt;
        return envelope["data"];
    }

    // A reply that tells a temporary viewer's chat-clear was refused: proves nothing came before it.
    void expectRefusedClearNext() {
        // This replaces the current viewer with a temporary one, so a test that needs an account
        // viewer afterwards has to start it again.
        startViewer("");
        onViewerMessage({{"t", "chat-clear"}});
        auto reply = nextReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, (json{{"t", "notice"}, {"text", "臨時連線不能清除對方電腦上的訊息紀錄"}}));
    }

    // The message is handled within the call: tests read the history and the file right after it
    // without waiting.
    void say(const std::string& text) { onViewerMessage({{"t", "chat"}, {"text", text}}); }

    std::string folder;
    std::string path;
    // Declared before the socket, so that the socket's reference is dropped before the server is
    // destroyed.
    testsupport::WsTestServer server;
    std::shared_ptr<rtc::WebSocket> socket;
};

TEST_F(ChatTest, ViewerMessagesAreStoredAsOneCompactSortedLine) {
    startViewer("owner");
    say("你好");
    say("");                                            // changes nothing
    onViewerMessage({{"t", "chat"}});                   // no text: nothing
    onViewerMessage({{"t", "chat"}, {"text", 5}});      // wrong type: dropped
    onViewerMessage({{"t", "chatter"}, {"text", "x"}}); // another type: nothing
    addChatSystemNote("收到檔案：a.txt");

    const std::vector<ChatRecord> history = chatHistorySnapshot();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].f, "viewer");
    EXPECT_EQ(history[0].w, "owner");
    EXPECT_EQ(history[1].f, "sys");
    EXPECT_EQ(history[1].w, "");
    EXPECT_GT(history[0].ts, 1700000000000);

    // Only the two timestamps are taken from the snapshot; everything else is compared byte for
    // byte: keys in the order f, t, ts, w, no spaces, no final newline, and Chinese text
    // unescaped.
    const std::string expected = R"([{"f":"viewer","t":"你好","ts":)" + std::to_string(history[0].ts) +
                                 R"(,"w":"owner"},{"f":"sys","t":"收到檔案：a.txt","ts":)" +
                                 std::to_string(history[1].ts) + R"(,"w":""}])";
    EXPECT_EQ(readFile(path), expected);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ChatTest, HelloSendsMonitorsThenTheHistoryToAccountViewersOnly) {
    startViewer("owner");
    say("one");
    onViewerMessage({{"t", "hello"}});
    auto monitors = nextReply();
    ASSERT_TRUE(monitors);
    EXPECT_EQ((*monitors)["t"], "monitors");
    auto history = nextReply();
    ASSERT_TRUE(history);
    EXPECT_EQ((*history)["t"], "chat-history");
    ASSERT_EQ((*history)["msgs"].size(), 1u);
    const json& record = (*history)["msgs"][0];
    EXPECT_EQ(record["f"], "viewer");
    EXPECT_EQ(record["w"], "owner");
    EXPECT_EQ(record["t"], "one");
    EXPECT_TRUE(record["ts"].is_number_integer());

    // A viewer's own "chat-history" request is ignored, and a temporary viewer's hello gets the
    // monitors only.
    onViewerMessage({{"t", "chat-history"}});
    // Had the "chat-history" request been answered, startViewer would take that answer for the
    // relay start, and the read after the hello would find the real start instead of the monitors.
    startViewer("");
    onViewerMessage({{"t", "hello"}});
    monitors = nextReply();
    ASSERT_TRUE(monitors);
    EXPECT_EQ((*monitors)["t"], "monitors");
    expectRefusedClearNext();
}

TEST_F(ChatTest, ClearErasesForAccountViewersAndIsRefusedToTemporaryOnes) {
    startViewer("");
    // A temporary viewer's messages are stored like any other; only clearing is refused to it.
    say("kept");
    expectRefusedClearNext();
    EXPECT_EQ(texts(chatHistorySnapshot()), std::vector<std::string>{"kept"});

    startViewer("owner");
    onViewerMessage({{"t", "chat-clear"}});
    auto reply = nextReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (json{{"t", "chat-history"}, {"msgs", json::array()}}));
    EXPECT_TRUE(chatHistorySnapshot().empty());
    // Clearing rewrites the file as an empty array rather than deleting it.
    EXPECT_EQ(readFile(path), "[]");
}

TEST_F(ChatTest, TheNewest500AreKeptAndThe300NewestSent) {
    startViewer("owner");
    // One message over the limit: m1 is dropped and m2 to m501 remain, in memory and in the file.
    for (int i = 1; i <= 501; ++i)
        say("m" + std::to_string(i));
    const std::vector<ChatRecord> history = chatHistorySnapshot();
    ASSERT_EQ(history.size(), 500u);
    EXPECT_EQ(history.front().t, "m2");
    EXPECT_EQ(history.back().t, "m501");
    EXPECT_EQ(json::parse(readFile(path)).size(), 500u);

    // Called directly rather than through a hello, so no monitors message has to be read first.
    sendChatHistory(*currentSession());
    auto reply = nextReply();
    ASSERT_TRUE(reply);
    const json& msgs = (*reply)["msgs"];
    ASSERT_EQ(msgs.size(), 300u);
    // The 300 newest of m2 to m501 start at 501 - 300 + 1 = 202.
    EXPECT_EQ(msgs.front()["t"], "m202");
    EXPECT_EQ(msgs.back()["t"], "m501");
}

TEST_F(ChatTest, LongTextsAreCutOnACharacterBoundary) {
    const std::string euro = "\xE2\x82\xAC";
    // Lengths are in bytes, not characters. The four-byte character after 1997 letters makes 2001
    // bytes; a cut at 2000 would leave three of its four bytes, so the whole character goes and
    // 1997 remain.
    const struct {
        std::string text;
        std::size_t kept;
    } cases[] = {
        {std::string(2000, 'a'), 2000},
        {std::string(2001, 'a'), 2000},
        {std::string(1997, 'a') + euro, 2000},       // exactly 2000 bytes stay whole
        {std::string(1998, 'a') + euro, 1998},       // the 2000th and 2001st bytes share a character
        {std::string(1999, 'a') + euro + "b", 1999}, // the cut falls on a first byte
        {std::string(1997, 'a') + "\xF0\x9F\x98\x80", 1997},
        {"", 0},
    };
    for (const auto& c : cases) {
        const std::string cut = cutChatText(c.text);
        EXPECT_EQ(cut.size(), c.kept) << c.text.size();
        // The result must be a plain prefix of the input, with no mark added where it was cut.
        EXPECT_EQ(cut, c.text.substr(0, c.kept));
    }

    startViewer("owner");
    // The same limit holds for a message that arrives through the router, before it is stored.
    say(std::string(1998, 'a') + euro);
    EXPECT_EQ(chatHistorySnapshot().back().t, std::string(1998, 'a'));
}

TEST_F(ChatTest, InvalidUtf8IsStoredAsReplacementCharacters) {
    startViewer("own\xFFr");
    // The space ends the hex escape; without it the b would be read as another hex digit.
    addChatSystemNote("a\xFF b");
    say("x");
    const std::vector<ChatRecord> history = chatHistorySnapshot();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].t, "a\xEF\xBF\xBD b");
    EXPECT_EQ(history[1].w, "own\xEF\xBF\xBDr");
    const std::string file = readFile(path);
    // nlohmann's dump throws on invalid UTF-8 by default, so the bad bytes have to be replaced by
    // the time the file is written.
    EXPECT_NE(file.find("a\xEF\xBF\xBD b"), std::string::npos) << file;
}

TEST_F(ChatTest, TheHistorySurvivesANewProcessAndLoadsOnce) {
    startViewer("owner");
    say("before");
    // Stands in for a restart: with the memory dropped, "before" can only come from the file.
    forgetChatHistoryForTests();
    EXPECT_EQ(texts(chatHistorySnapshot()), std::vector<std::string>{"before"});

    // Loaded once: a file changed behind the process's back is not read again.
    writeFile(path, R"([{"f":"viewer","t":"other","ts":1,"w":""}])");
    EXPECT_EQ(texts(chatHistorySnapshot()), std::vector<std::string>{"before"});
    forgetChatHistoryForTests();
    EXPECT_EQ(texts(chatHistorySnapshot()), std::vector<std::string>{"other"});
}

TEST_F(ChatTest, UnusableFilesGiveAnEmptyHistoryThatIsThenWritten) {
    const std::string good = R"([{"f":"viewer","t":"old","ts":1,"w":""}])";
    // The deep, huge and link cases all lead to valid JSON, so it is the nesting, the size or the
    // link itself that must get them refused. The FIFO has no writer, so a plain blocking open for
    // reading would hang the test.
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"not JSON", [](const std::string& p) { writeFile(p, "[{\"f\":"); }},
        {"not an array", [](const std::string& p) { writeFile(p, R"({"f":"viewer"})"); }},
        {"too deep",
         [](const std::string& p) { writeFile(p, std::string(100, '[') + std::string(100, ']')); }},
        {"huge", [&](const std::string& p) { writeFile(p, good + std::string(9 * 1024 * 1024, ' ')); }},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"a link",
         [&](const std::string& p) {
             writeFile(p + ".target", good);
             fs::create_symlink(p + ".target", p);
         }},
    };
    startViewer("owner");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the file written by the previous round, since mkfifo and create_symlink fail when
        // the name exists.
        fs::remove(path);
        c.make(path);
        forgetChatHistoryForTests();
        EXPECT_TRUE(chatHistorySnapshot().empty());
        say("new");
        // symlink_status does not follow links, so a link left in place would fail here even
        // though its target is a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(texts(chatHistorySnapshot()), std::vector<std::string>{"new"});
        EXPECT_EQ(json::parse(readFile(path)).size(), 1u);
    }
    // The link's target was never written through.
    EXPECT_EQ(readFile(path + ".target"), good);

    // Elements of other types are skipped; fields of other types read as empty.
    writeFile(path, R"([1,"x",{"f":5,"t":"kept","ts":"7","w":null},{"t":"ok","ts":42}])");
    forgetChatHistoryForTests();
    const std::vector<ChatRecord> history = chatHistorySnapshot();
    // The number and the string are skipped, leaving two objects. In the first, f is 5 and reads
    // as "", and ts is the string "7", which is not converted and reads as 0.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].f, "");
    EXPECT_EQ(history[0].ts, 0);
    EXPECT_EQ(history[1].ts, 42);
}

TEST_F(ChatTest, AFailedWriteKeepsTheHistoryInMemory) {
    startViewer("owner");
    say("first");
    // A folder in the file's place: the atomic rename cannot replace it.
    fs::remove(path);
    fs::create_directories(path + "/held");
    say("second");
    EXPECT_EQ(texts(chatHistorySnapshot()), (std::vector<std::string>{"first", "second"}));
    fs::remove_all(path);
    say("third");
    // Each write stores the whole history, so the first one that succeeds also brings "second"
    // into the file.
    EXPECT_EQ(json::parse(readFile(path)).size(), 3u);
}

TEST_F(ChatTest, HostTextsGoToTheViewerOnlyDuringASession) {
    startViewer("owner");
    // A viewer session is current here, but openChat has not been called yet, so the text is
    // neither sent nor stored.
    sendHostChat(u"not sent");
    EXPECT_TRUE(chatHistorySnapshot().empty());

    openChat("owner");
    sendHostChat(u"hi there");
    auto reply = nextReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (json{{"t", "chat"}, {"text", "hi there"}}));
    const std::vector<ChatRecord> history = chatHistorySnapshot();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].f, "host");
    EXPECT_EQ(history[0].w, "");

    int ended = 0;
    // This handler only counts calls and leaves the session running.
    setEndSessionHandler([&](const std::shared_ptr<Session>&) { ++ended; });
    attachChatToSession(currentSession());
    onChatDisconnect();
    EXPECT_EQ(ended, 1);
    closeChat();
    // Closing twice must do no harm, and a disconnect after closing must not reach the handler, so
    // the count stays at 1.
    closeChat();
    onChatDisconnect();
    EXPECT_EQ(ended, 1);
    sendHostChat(u"after");
    EXPECT_EQ(chatHistorySnapshot().size(), 1u);
    // The handler holds a reference to the local counter, so it must be removed before the test
    // returns.
    setEndSessionHandler({});
}

} // namespace
