// A session that ends while a transfer is starting, each way a session can end, with a temporary
// viewer joining right after: the new viewer gets nothing of the old session's transfers and cannot
// act on them. A test hook holds each start window open so that the end lands inside it every round;
// the host runs in-process and each end takes the host's own path.
#include "support/session_ends.h"
#include "tools/files/file_fixture.h"

#include <random>

namespace {

using namespace filetest;
using sessionends::Way;

// The console user and folders of the file tests, beside the host of the session-end table.
class ConsoleUser : public ConsoleUserFolders {
public:
    void TestBody() override {}
    void setUp() { SetUp(); }
    void tearDown() { TearDown(); }
    std::string desktopFolder() const { return desktop; }
    std::string uploadFolder() const { return uploads; }
    void file(const std::string& path, const std::string& bytes) { makeUserFile(path, bytes); }
};

class FileSessionEnd : public sessionends::SessionEndFixture {
protected:
    void SetUp() override {
        SessionEndFixture::SetUp();
        folders.setUp();
    }
    void TearDown() override {
        setTransferStartHook(nullptr);
        SessionEndFixture::TearDown();
        folders.tearDown();
    }

    // The owner's session, whose next transfer start at `where` meets the end of this way: the end
    // begins inside it and the start goes on once the session has ended.
    std::shared_ptr<Session> startRound(const std::string& where, Way way) {
        auto owner = startOwnerSession(way);
        if (!owner) return nullptr;
        roundStart = server.messageCount();
        fired = false;
        setTransferStartHook([this, where, way, owner](const std::string& at) {
            if (at != where || fired.exchange(true)) return;
            beginEnd(way, owner);
            EXPECT_TRUE(waitEnded(owner));
        });
        return owner;
    }

    // Whatever the host sent the temporary viewer in this round: its "file…" messages and file chunks.
    std::vector<std::string> fileTrafficToTheTemporaryViewer() const {
        std::vector<std::string> found;
        const auto messages = server.messages();
        const std::string id = temporaryViewer;
        for (std::size_t i = roundStart; i < messages.size(); ++i) {
            const auto& message = messages[i];
            if (!message.text) {
                const std::size_t n = message.data.empty() ? 0 : static_cast<unsigned char>(message.data[0]);
                if (message.data.substr(1, n) == id && message.data.size() > n + 1 &&
                    message.data[n + 1] == 2)
                    found.push_back("a file chunk");
                continue;
            }
            const json envelope = json::parse(message.data, nullptr, false);
            if (!envelope.is_object() || envelope.value("type", "") != "hmsg" ||
                envelope.value("to", "") != id)
                continue;
            const json& data = envelope["data"];
            if (data.is_object() && data.value("t", "").rfind("file", 0) == 0) found.push_back(data.dump());
        }
        return found;
    }

    // What the temporary viewer sends, through the server as its viewer would.
    void fromTemporaryViewer(const json& data) {
        server.sendJson({{"type", "vmsg"}, {"from", temporaryViewer}, {"data", data}});
    }
    void chunkFromTemporaryViewer(uint32_t id, const std::string& data) {
        std::string frame(1, static_cast<char>(std::string(temporaryViewer).size()));
        frame += temporaryViewer;
        const auto payload = chunk(id, data);
        frame.append(payload.begin(), payload.end());
        server.sendBinary(frame);
    }

    // The temporary viewer's own first file reply: once it is there, anything of the old session's
    // sent on the way would have come before it.
    void waitForTheTemporaryViewersRefusal() {
        fromTemporaryViewer({{"t", "file-ls"}, {"id", 99}, {"path", "/"}});
        const json refusal = {
            {"t", "file-error"}, {"id", 99}, {"message", "臨時連線只能傳檔案給對方；瀏覽與下載需要登入帳號"}};
        ASSERT_TRUE(waitUntil([&] {
            for (const std::string& text : fileTrafficToTheTemporaryViewer())
                if (text == refusal.dump()) return true;
            return false;
        })) << "the temporary viewer's session does not answer";
    }

    ConsoleUser folders;
    std::atomic<bool> fired{false};
    std::size_t roundStart = 0; // the server's messages before this round's are not looked at
};

TEST_F(FileSessionEnd, ADownloadStartingAsTheSessionEndsSendsNothingToTheNextViewer) {
    std::mt19937 random(5);
    std::string bytes(3 * 1024 * 1024, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    const std::string file = folders.desktopFolder() + "/owner.bin";
    folders.file(file, bytes);
    uint32_t id = 1;
    for (const auto& row : sessionends::allWays()) {
        SCOPED_TRACE(row.name);
        auto owner = startRound("download-opened", row.way);
        ASSERT_TRUE(owner);
        fromViewer(owner, {{"t", "file-get"}, {"id", id}, {"path", file}});
        ASSERT_TRUE(fired.load()) << "the hook did not run";
        ASSERT_TRUE(temporaryViewerSession(row.way));
        ASSERT_TRUE(waitUntil([] { return runningDownloads() == 0; }, 20s))
            << "the download outlived its session";
        // The temporary viewer cannot reach it either.
        fromTemporaryViewer({{"t", "file-cancel"}, {"id", id}});
        ASSERT_NO_FATAL_FAILURE(waitForTheTemporaryViewersRefusal());
        const auto sent = fileTrafficToTheTemporaryViewer();
        EXPECT_EQ(sent.size(), 1u) << "besides its own refusal: " << testing::PrintToString(sent);
        endRound();
        ++id;
    }
}

TEST_F(FileSessionEnd, AnUploadStartingAsTheSessionEndsLeavesNothingForTheNextViewer) {
    uint32_t id = 1;
    for (const auto& row : sessionends::allWays()) {
        SCOPED_TRACE(row.name);
        auto owner = startRound("upload-created", row.way);
        ASSERT_TRUE(owner);
        fromViewer(owner, {{"t", "file-put"}, {"id", id}, {"name", "owner.txt"}, {"size", 6}});
        ASSERT_TRUE(fired.load()) << "the hook did not run";
        // Nothing of it stays on disk, and the new viewer cannot write into it by reusing its id.
        EXPECT_TRUE(fs::is_empty(folders.uploadFolder())) << "the partial upload outlived its session";
        ASSERT_TRUE(temporaryViewerSession(row.way));
        chunkFromTemporaryViewer(id, "taken!");
        fromTemporaryViewer({{"t", "file-put-end"}, {"id", id}});
        ASSERT_NO_FATAL_FAILURE(waitForTheTemporaryViewersRefusal());
        const auto sent = fileTrafficToTheTemporaryViewer();
        EXPECT_EQ(sent.size(), 1u) << "besides its own refusal: " << testing::PrintToString(sent);
        EXPECT_TRUE(fs::is_empty(folders.uploadFolder())) << "the new viewer wrote into the old upload";
        endRound();
        ++id;
    }
}

} // namespace
