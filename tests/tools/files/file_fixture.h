// File transfer driven in-process: a session whose signalling socket is a real WebSocket to the test
// server, the host acting as root for a real unprivileged console user with a home of its own.
#pragma once

#include "app/settings.h"
#include "platform/user_files.h"
#include "session/session.h"
#include "support/test_user.h"
#include "support/viewer_socket.h"
#include "support/ws_test_server.h"
#include "tools/files/files.h"
#include "tools/files/transfer.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace filetest {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string viewer = "viewer-7";

inline std::vector<uint8_t> chunk(uint32_t id, const std::string& data) {
    std::vector<uint8_t> bytes(5 + data.size());
    bytes[0] = 2;
    for (int i = 0; i < 4; ++i)
        bytes[1 + i] = static_cast<uint8_t>(id >> (8 * i));
    for (std::size_t i = 0; i < data.size(); ++i)
        bytes[5 + i] = static_cast<uint8_t>(data[i]);
    return bytes;
}

inline json errorFor(uint32_t id, const std::string& message) {
    return {{"t", "file-error"}, {"id", id}, {"message", message}};
}

inline std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned char b : digest) {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test account has one home on the machine, which test runs of other checkouts use at the same
// time. This process sees a home of its own in its place: a mount namespace of its own, entered before
// any thread starts (a namespace taken later would hold only the thread that took it), in which each
// case mounts a fresh folder over the account's home.
inline const bool privateMounts = [] {
    if (geteuid() != 0) return false;
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

// The console user named by the session file under TOVREX_ROOT, with a fresh home of the case's own
// holding empty Desktop, Documents and Downloads folders.
class ConsoleUserFolders : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act for the console user";
        ASSERT_TRUE(privateMounts) << "no mount namespace of our own";
        ASSERT_TRUE(testuser::ensure());
        auto account = userAccount(testuser::name);
        ASSERT_TRUE(account);
        user = *account;
        setUserFileHelper(testuser::reachableCopy(FILEOP_PROGRAM));

        char pattern[] = "/tmp/tovrex-files-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        base = pattern;
        ASSERT_EQ(chmod(base.c_str(), 0755), 0);
        makeUserFolder(base + "/home");
        ASSERT_EQ(mount((base + "/home").c_str(), user.home.c_str(), nullptr, MS_BIND, nullptr), 0)
            << "a home of this case's own over " << user.home;
        mounted = true;
        setenv("TOVREX_ROOT", (base + "/root").c_str(), 1);
        // The chat notes of received files land in chat.json here, not in the tester's own home.
        setConfigDir(base + "/settings");
        fs::create_directories(base + "/root/run/tovrex");
        setConsoleUser(true);

        // useradd -m makes no desktop folder: the test makes it.
        for (const char* folder : {"Desktop", "Documents", "Downloads"})
            makeUserFolder(user.home + "/" + folder);
        desktop = user.home + "/Desktop";
        uploads = desktop + "/" + uploadFolderName;
    }

    void TearDown() override {
        if (base.empty()) return;
        if (mounted) umount2(user.home.c_str(), MNT_DETACH);
        std::error_code ec;
        fs::remove_all(base, ec);
        unsetenv("TOVREX_ROOT");
    }

    void setConsoleUser(bool present) {
        const std::string file = base + "/root/run/tovrex/console-session";
        if (!present) {
            fs::remove(file);
            return;
        }
        std::ofstream(file) << "ID=c1\nUSER=" << user.name << "\nDISPLAY=:99\nXAUTHORITY=\n";
    }

    void makeUserFolder(const std::string& path) {
        fs::create_directories(path);
        ASSERT_EQ(chown(path.c_str(), user.uid, user.gid), 0);
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    void makeUserFile(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
        ASSERT_EQ(chown(path.c_str(), user.uid, user.gid), 0);
    }

    // True once SetUp has made the case's folders.
    bool ready() const { return !base.empty() && !HasFatalFailure(); }

    UserAccount user;
    std::string base, desktop, uploads;
    bool mounted = false;
};

// The session's signalling socket is a real WebSocket to the test server.
class FileTransfer : public ConsoleUserFolders {
protected:
    void SetUp() override {
        ConsoleUserFolders::SetUp();
        if (!ready()) return;
        startViewerSession("owner");
    }
    void TearDown() override {
        if (!base.empty()) {
            closeSession();
            if (socket) socket->close();
        }
        ConsoleUserFolders::TearDown();
    }

    // account empty: a temporary viewer.
    void startViewerSession(const std::string& account) {
        if (!socket) {
            socket = testsupport::openViewerSocket(server);
            ASSERT_TRUE(socket->isOpen());
        }
        session = testsupport::startTestSession(socket, viewer, account);
    }

    // As the router and the binary road hand them over, for the session of this fixture.
    void handleFileMessage(const json& message) { ::handleFileMessage(session, message); }
    void writeUploadChunk(const uint8_t* data, std::size_t size) { ::writeUploadChunk(session, data, size); }
    // A helper of the console user's, as the session would start one.
    std::shared_ptr<UserFiles> userFiles() {
        std::string why;
        auto files = UserFiles::start(user, why);
        EXPECT_TRUE(files) << why;
        return files;
    }

    // The next message for our viewer ("hmsg"), skipping what the session itself announces.
    std::optional<json> reply(std::chrono::milliseconds timeout = 10s) {
        auto text = server.waitForText(
            [](const std::string& raw) {
                json envelope = json::parse(raw, nullptr, false);
                return envelope.is_object() && envelope.value("type", "") == "hmsg";
            },
            timeout);
        if (!text) return std::nullopt;
        json envelope = json::parse(*text);
        EXPECT_EQ(envelope.value("to", ""), viewer);
        return envelope["data"];
    }

    // The payload of the next binary frame, the viewer's id in front taken off.
    std::optional<std::string> binaryPayload() {
        auto frame = server.waitForBinary(10s);
        if (!frame || frame->empty()) return std::nullopt;
        const std::size_t n = static_cast<unsigned char>((*frame)[0]);
        EXPECT_EQ(frame->substr(1, n), viewer);
        return frame->substr(1 + n);
    }

    // A whole upload; the stored path ("" when it failed, with the reply in failure).
    std::string upload(uint32_t id, const std::string& name, const std::string& bytes,
                       const std::string& dir = "", json* failure = nullptr) {
        json put = {{"t", "file-put"}, {"id", id}, {"name", name}, {"size", bytes.size()}};
        if (!dir.empty()) put["dir"] = dir;
        handleFileMessage(put);
        auto ready = reply();
        if (!ready || (*ready)["t"] != "file-put-ready") {
            if (failure && ready) *failure = *ready;
            return "";
        }
        EXPECT_EQ(*ready, (json{{"t", "file-put-ready"}, {"id", id}}));
        for (std::size_t at = 0; at < bytes.size(); at += 7000) {
            auto piece = chunk(id, bytes.substr(at, 7000));
            writeUploadChunk(piece.data(), piece.size());
        }
        handleFileMessage({{"t", "file-put-end"}, {"id", id}});
        auto done = reply();
        if (!done || (*done)["t"] != "file-put-done") {
            if (failure && done) *failure = *done;
            return "";
        }
        return (*done)["path"];
    }

    testsupport::WsTestServer server;
    std::shared_ptr<rtc::WebSocket> socket;
    std::shared_ptr<Session> session;
};

} // namespace filetest
