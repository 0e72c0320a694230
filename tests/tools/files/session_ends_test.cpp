// A session that ends while a transfer is starting, each way a session can end, with a temporary
// viewer joining right after: the new viewer gets nothing of the old session's transfers and cannot
// act on them. A test hook holds each start window open so that the end lands inside it every round.
#include "signal/signal.h"
#include "tools/files/file_fixture.h"

#include <functional>
#include <random>

using namespace filetest;

namespace {

const std::string temporaryViewer = "viewer-temporary";

template <typename Condition> bool eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class FileSessionEnd : public FileTransfer {
protected:
    void TearDown() override {
        setTransferStartHook(nullptr);
        setSessionDelays(2000ms, 300ms);
        FileTransfer::TearDown();
    }

    // Each way ends the fixture's session on a thread of its own, as the host does, and leaves the
    // temporary viewer's session current.
    struct EndWay {
        const char* name;
        std::function<void(FileSessionEnd&)> end;
    };
    static std::vector<EndWay> endWays() {
        return {
            {"the bye timer",
             [](FileSessionEnd& t) {
                 setSessionDelays(2000ms, 1ms);
                 endSessionFromHost(t.session);
                 EXPECT_TRUE(eventually([&] { return t.session->hasEnded(); }));
                 t.joinTemporaryViewer();
             }},
            {"the consent path",
             [](FileSessionEnd& t) {
                 JoinRequest request;
                 request.viewerId = temporaryViewer;
                 request.socket = t.socket;
                 request.forceRelay = true;
                 acceptViewer(request);
                 t.session = currentSession();
             }},
            {"the connection's loss",
             [](FileSessionEnd& t) {
                 closeSession(); // what the connect loop does once its socket has closed
                 t.joinTemporaryViewer();
             }},
            {"the viewer's leave",
             [](FileSessionEnd& t) {
                 closeSessionOf(viewer);
                 t.joinTemporaryViewer();
             }},
            {"a join replacing it", [](FileSessionEnd& t) { t.joinTemporaryViewer(); }},
        };
    }

    void joinTemporaryViewer() { session = testsupport::startTestSession(socket, temporaryViewer, ""); }

    // The end runs on another thread while the transfer's start waits at the hook.
    void endAt(const std::string& where, const EndWay& way) {
        fired = false;
        setTransferStartHook([this, where, way](const std::string& at) {
            if (at != where || fired.exchange(true)) return;
            std::thread([&] { way.end(*this); }).join();
        });
    }

    // A new session of the account's viewer, whose next transfer start meets this end.
    void startRound(const std::string& where, const EndWay& way) {
        closeSession();
        startViewerSession("owner");
        roundStart = server.messageCount();
        endAt(where, way);
    }

    // Everything the host sent to the temporary viewer so far: "file-…" messages and binary frames.
    std::vector<std::string> sentToTemporaryViewer() {
        std::vector<std::string> found;
        const auto messages = server.messages();
        for (std::size_t i = roundStart; i < messages.size(); ++i) {
            const auto& message = messages[i];
            if (!message.text) {
                const std::size_t n = message.data.empty() ? 0 : static_cast<unsigned char>(message.data[0]);
                if (message.data.substr(1, n) == temporaryViewer) found.push_back("a binary frame");
                continue;
            }
            const json envelope = json::parse(message.data, nullptr, false);
            if (!envelope.is_object() || envelope.value("type", "") != "hmsg" ||
                envelope.value("to", "") != temporaryViewer)
                continue;
            const json& data = envelope["data"];
            if (data.is_object() && data.value("t", "").rfind("file", 0) == 0) found.push_back(data.dump());
        }
        return found;
    }

    // The temporary viewer's own first file reply: once it is there, anything of the old session's
    // would have come before it.
    void waitForTheTemporaryViewersRefusal() {
        handleFileMessage({{"t", "file-ls"}, {"id", 99}, {"path", "/"}});
        const json refusal = {{"t", "file-error"}, {"id", 99}, {"message", "臨時連線只能傳檔案給對方；瀏覽與下載需要登入帳號"}};
        ASSERT_TRUE(eventually([&] {
            for (const std::string& text : sentToTemporaryViewer())
                if (text == refusal.dump()) return true;
            return false;
        })) << "the temporary viewer's session does not answer";
    }

    std::atomic<bool> fired{false};
    std::size_t roundStart = 0; // the server's messages before this round's are not looked at
};

TEST_F(FileSessionEnd, ADownloadStartingAsTheSessionEndsSendsNothingToTheNextViewer) {
    std::mt19937 random(5);
    std::string bytes(3 * 1024 * 1024, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    makeUserFile(desktop + "/owner.bin", bytes);
    uint32_t id = 1;
    for (const EndWay& way : endWays()) {
        SCOPED_TRACE(way.name);
        startRound("download-opened", way);
        handleFileMessage({{"t", "file-get"}, {"id", id}, {"path", desktop + "/owner.bin"}});
        ASSERT_TRUE(fired.load()) << "the hook did not run";
        ASSERT_EQ(session->viewerId, temporaryViewer);
        ASSERT_TRUE(eventually([] { return runningDownloads() == 0; })) << "the download outlived its session";
        // The temporary viewer cannot reach it either.
        handleFileMessage({{"t", "file-cancel"}, {"id", id}});
        ASSERT_NO_FATAL_FAILURE(waitForTheTemporaryViewersRefusal());
        const auto sent = sentToTemporaryViewer();
        EXPECT_EQ(sent.size(), 1u) << "besides its own refusal: " << testing::PrintToString(sent);
        ++id;
    }
}

TEST_F(FileSessionEnd, AnUploadStartingAsTheSessionEndsLeavesNothingForTheNextViewer) {
    uint32_t id = 1;
    for (const EndWay& way : endWays()) {
        SCOPED_TRACE(way.name);
        startRound("upload-created", way);
        handleFileMessage({{"t", "file-put"}, {"id", id}, {"name", "owner.txt"}, {"size", 6}});
        ASSERT_TRUE(fired.load()) << "the hook did not run";
        ASSERT_EQ(session->viewerId, temporaryViewer);
        // Nothing of it stays on disk, and the new viewer cannot write into it by reusing its id.
        EXPECT_TRUE(fs::is_empty(uploads)) << "the partial upload outlived its session";
        auto piece = chunk(id, "taken!");
        writeUploadChunk(piece.data(), piece.size());
        handleFileMessage({{"t", "file-put-end"}, {"id", id}});
        ASSERT_NO_FATAL_FAILURE(waitForTheTemporaryViewersRefusal());
        const auto sent = sentToTemporaryViewer();
        EXPECT_EQ(sent.size(), 1u) << "besides its own refusal: " << testing::PrintToString(sent);
        EXPECT_TRUE(fs::is_empty(uploads)) << "the new viewer wrote into the old upload";
        ++id;
    }
}

} // namespace
