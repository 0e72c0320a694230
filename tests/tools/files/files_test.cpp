// Uploads and downloads through the file messages, with a real console user's rights.
#include "support/log_recorder.h"
#include "tools/files/file_fixture.h"

#include <openssl/sha.h>
#include <sys/wait.h>

#include <csignal>

#include <random>

using namespace filetest;

namespace {

// Comparing digests keeps a failed check from printing megabytes of file contents.
std::string sha256(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// The generator's sequence is fixed by the standard, so a seed gives the same bytes on every run
// and a failure can be repeated.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// lstat describes a link itself, not its target. A path that is not there leaves the struct
// zeroed, which reads as owner root and mode 0 and so fails the owner and mode checks below.
struct stat statOf(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

} // namespace

TEST(FileNames, SanitizedToASafeBaseName) {
    std::string longHan;
    for (int i = 0; i < 100; ++i)
        longHan += "檔";
    std::string longTail;
    // The character takes three bytes in UTF-8. Of the 240 bytes allowed, \".txt\" uses 4, and the
    // other 236 hold 78 whole characters (234 bytes) with 2 to spare, so the result has 238 bytes.
    for (int i = 0; i < 78; ++i)
        longTail += "檔";
    // Both kinds of slash separate folders and only the last part counts. Each forbidden character
    // becomes one underscore, trailing dots and spaces go, and an empty result becomes \"file\".
    // Names that are too long lose their front, so the extension survives: 254 plain characters
    // keep their last 200. The row left unchanged holds characters just outside the replaced
    // ranges.
    const struct {
        std::string name, expected;
    } cases[] = {
        {"notes.txt", "notes.txt"},
        {"..\\..\\notes.txt", "notes.txt"},
        {"../../etc/passwd", "passwd"},
        {"/etc/shadow", "shadow"},
        {"C:\\Windows\\win.ini", "win.ini"},
        {"a:b?.txt", "a_b_.txt"},
        {"<x>|\"y\"*", "_x___y__"},
        {std::string("a\nb\0c", 5), "a_b_c"},
        // DEL, the C1 controls and the direction marks show a name as something else.
        {"a\x7f"
         "b",
         "a_b"},
        {"a\u0080b\u0085c\u009f", "a_b_c_"},
        {"invoice\u202Efdp.exe", "invoice_fdp.exe"},
        {"\u202A\u202B\u202C\u202D.txt", "____.txt"},
        {"\u2066x\u2067y\u2068z\u2069", "_x_y_z_"},
        {"\u00a0\u2065\u206a\u2029ok", "\u00a0\u2065\u206a\u2029ok"},
        {"report. . .", "report"},
        {"...", "file"},
        {"..", "file"},
        {"", "file"},
        {"folder/", "file"},
        {std::string(250, 'x') + ".txt", std::string(196, 'x') + ".txt"},
        // 104 units but 304 bytes: the last 240 bytes, cut where a character begins.
        {longHan + ".txt", longTail + ".txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitizeFileName(c.name), c.expected) << c.name;
}

// Number 1 means the name as it is. Later numbers go before the last dot, so \"a.tar.gz\" becomes
// \"a.tar (2).gz\"; a dot in first place starts no extension, so \".env\" gets its number at the
// end.
TEST(FileNames, NumberedNamesKeepTheExtension) {
    const struct {
        std::string name;
        int n;
        std::string expected;
    } cases[] = {
        {"report.pdf", 1, "report.pdf"}, {"report.pdf", 2, "report (2).pdf"}, {".env", 2, ".env (2)"},
        {"a.tar.gz", 2, "a.tar (2).gz"}, {"README", 999, "README (999)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(numberedName(c.name, c.n), c.expected);
    std::vector<std::string> asked;
    // The callback answers whether a path is taken. There are 999 candidates, from a.txt to a
    // (999).txt, and 998 questions: the search ends by itself even when every answer is yes.
    const std::string last = uniqueTargetPath("/f", "a.txt", [&](const std::string& path) {
        asked.push_back(path);
        return true;
    });
    EXPECT_EQ(last, "/f/a (999).txt") << "every name taken: the last one, for the create to refuse";
    EXPECT_EQ(asked.size(), 998u);
    // An empty folder stands for the root, so joining gives one slash and not two.
    EXPECT_EQ(uniqueTargetPath("", "a", [](const std::string&) { return false; }), "/a");
}

TEST_F(FileTransfer, UploadLandsInTheUploadFolderAsTheConsoleUser) {
    // upload() sends pieces of 7000 bytes, so this takes 43 chunks, the last one of 6000 bytes.
    const std::string bytes = randomBytes(300000, 1);
    const std::string path = upload(1, "photo.jpg", bytes);
    EXPECT_EQ(path, uploads + "/photo.jpg");
    EXPECT_EQ(sha256(readFile(path)), sha256(bytes));
    EXPECT_EQ(statOf(path).st_uid, user.uid);
    EXPECT_EQ(statOf(uploads).st_uid, user.uid) << "the upload folder is made with the user's rights";

    // An empty file is a whole file too; and a chunk of the header alone writes nothing.
    handleFileMessage({{"t", "file-put"}, {"id", 2}, {"name", "empty"}});
    // The request named no size and is accepted all the same. The end below then succeeds with
    // nothing written, so a size left out counts as 0.
    ASSERT_EQ(reply(), (json{{"t", "file-put-ready"}, {"id", 2}}));
    auto header = chunk(2, "");
    writeUploadChunk(header.data(), header.size());
    handleFileMessage({{"t", "file-put-end"}, {"id", 2}});
    EXPECT_EQ(reply(), (json{{"t", "file-put-done"}, {"id", 2}, {"path", uploads + "/empty"}}));
    EXPECT_EQ(statOf(uploads + "/empty").st_size, 0);
}

TEST_F(FileTransfer, HostileNamesStayInsideTheUploadFolder) {
    const std::string hostile[] = {"../../../etc/cron.d/evil",
                                   "/etc/passwd",
                                   "..\\..\\..\\boot.ini",
                                   "..",
                                   "",
                                   std::string(400, 'n') + ".sh",
                                   "a/b\\c/../d",
                                   "x\ny"};
    uint32_t id = 10;
    for (const std::string& name : hostile) {
        const std::string path = upload(id++, name, "payload");
        // Must stop the test here: cutting the folder off an empty path below would throw.
        ASSERT_FALSE(path.empty()) << name;
        EXPECT_EQ(fs::path(path).parent_path(), uploads) << name;
        const std::string stored = path.substr(uploads.size() + 1), safe = sanitizeFileName(name);
        // \"..\" and the empty name both become \"file\", so the second of them is stored as
        // \"file (2)\". No other two names in the list meet.
        EXPECT_TRUE(stored == safe || stored == numberedName(safe, 2)) << name << " stored as " << stored;
        EXPECT_EQ(readFile(path), "payload");
        EXPECT_EQ(statOf(path).st_uid, user.uid) << name;
    }
    EXPECT_FALSE(fs::exists("/etc/cron.d/evil"));
}

TEST_F(FileTransfer, TheSameNameGetsTheNextNumber) {
    EXPECT_EQ(upload(1, "report.pdf", "1"), uploads + "/report.pdf");
    EXPECT_EQ(upload(2, "report.pdf", "2"), uploads + "/report (2).pdf");
    EXPECT_EQ(upload(3, "report.pdf", "3"), uploads + "/report (3).pdf");
    EXPECT_EQ(upload(4, ".env", "a"), uploads + "/.env");
    EXPECT_EQ(upload(5, ".env", "b"), uploads + "/.env (2)");
    EXPECT_EQ(readFile(uploads + "/report.pdf"), "1") << "an existing file is never written over";
    // A link in the name's place is taken, not followed.
    ASSERT_EQ(symlink("/etc/passwd", (uploads + "/link.txt").c_str()), 0);
    EXPECT_EQ(upload(6, "link.txt", "x"), uploads + "/link (2).txt");
}

TEST_F(FileTransfer, AnAccountViewerChoosesAFolderTheUserMayWrite) {
    // Outside the home folder on purpose: what counts is the account's right to write there, not
    // where the folder lies.
    makeUserFolder(base + "/target");
    // The doubled slash at the end of the folder must not show up in the path reported back.
    EXPECT_EQ(upload(1, "a.txt", "a", base + "/target//"), base + "/target/a.txt");
    EXPECT_EQ(statOf(base + "/target/a.txt").st_uid, user.uid);

    // /etc exists, so it passes the folder check and fails only when the file is created with the
    // user's rights. The other three fail the folder check itself; the third relies on the a.txt
    // uploaded above, a file where a folder is wanted.
    const struct {
        std::string dir, message;
    } refused[] = {
        {"/etc", "無法建立檔案"}, // a root host never writes where only root may
        {base + "/missing", "目的資料夾不存在"},
        {base + "/target/a.txt", "目的資料夾不存在"},
        {"relative/folder", "目的資料夾不存在"},
    };
    uint32_t id = 20;
    for (const auto& c : refused) {
        // Fresh for each row, so a missing reply cannot be mistaken for the previous row's
        // message.
        json failure;
        EXPECT_EQ(upload(id, "x.txt", "x", c.dir, &failure), "") << c.dir;
        EXPECT_EQ(failure, errorFor(id, c.message)) << c.dir;
        ++id;
    }
    EXPECT_FALSE(fs::exists("/etc/x.txt"));
}

TEST_F(FileTransfer, ChunksBeyondTheSizeOrAShortFileAreNotKept) {
    handleFileMessage({{"t", "file-put"}, {"id", 1}, {"name", "big"}, {"size", 3}});
    ASSERT_EQ(reply(), (json{{"t", "file-put-ready"}, {"id", 1}}));
    // Four bytes for an announced three. The error comes with the chunk, without waiting for the
    // end message, and the reserved name is removed again.
    auto tooMuch = chunk(1, "abcd");
    writeUploadChunk(tooMuch.data(), tooMuch.size());
    EXPECT_EQ(reply(), errorFor(1, "寫入失敗"));
    EXPECT_FALSE(fs::exists(uploads + "/big"));

    handleFileMessage({{"t", "file-put"}, {"id", 2}, {"name", "short"}, {"size", 10}});
    ASSERT_EQ(reply(), (json{{"t", "file-put-ready"}, {"id", 2}}));
    auto some = chunk(2, "abc");
    writeUploadChunk(some.data(), some.size());
    handleFileMessage({{"t", "file-put-end"}, {"id", 1}}); // already gone: no reply
    // Only 3 of the 10 announced bytes arrived, so the end turns into an error and the file is
    // deleted.
    handleFileMessage({{"t", "file-put-end"}, {"id", 2}});
    EXPECT_EQ(reply(), errorFor(2, "檔案不完整"));
    EXPECT_FALSE(fs::exists(uploads + "/short"));

    handleFileMessage({{"t", "file-put"}, {"id", 3}, {"name", "cancelled"}, {"size", 10}});
    ASSERT_EQ(reply(), (json{{"t", "file-put-ready"}, {"id", 3}}));
    // A cancel gets no reply. The check follows without a wait, so the file has to be gone by the
    // time this call returns.
    handleFileMessage({{"t", "file-cancel"}, {"id", 3}});
    EXPECT_FALSE(fs::exists(uploads + "/cancelled"));
}

TEST_F(FileTransfer, AReusedIdDeletesTheEarlierUpload) {
    handleFileMessage({{"t", "file-put"}, {"id", 9}, {"name", "first"}, {"size", 5}});
    ASSERT_EQ(reply(), (json{{"t", "file-put-ready"}, {"id", 9}}));
    // The first upload under id 9 is still open. Asking again with the same id drops it silently:
    // the next reply is already the new upload's ready message, which upload() insists on.
    EXPECT_EQ(upload(9, "second", "12345"), uploads + "/second");
    EXPECT_FALSE(fs::exists(uploads + "/first"));
}

TEST_F(FileTransfer, KeysOfTheWrongTypeOrRangeRegisterNothing) {
    // Each row breaks one key: an id that is text, negative or 2^32, one more than 32 bits hold; a
    // name, folder or path of the wrong type; a size below zero or far too large; a message type
    // that is a number. None may be answered or leave a file behind.
    const json bad[] = {
        {{"t", "file-put"}, {"id", "1"}, {"name", "a"}},
        {{"t", "file-put"}, {"id", -1}, {"name", "a"}},
        {{"t", "file-put"}, {"id", 4294967296.0}, {"name", "a"}},
        {{"t", "file-put"}, {"id", 1}, {"name", 5}},
        {{"t", "file-put"}, {"id", 1}, {"name", "a"}, {"size", -5}},
        {{"t", "file-put"}, {"id", 1}, {"name", "a"}, {"size", 1e300}},
        {{"t", "file-put"}, {"id", 1}, {"name", "a"}, {"dir", json::array()}},
        {{"t", "file-get"}, {"id", 1}, {"path", 7}},
        {{"t", "file-ls"}, {"path", nullptr}},
        {{"t", 3}},
    };
    for (const json& message : bad)
        handleFileMessage(message);
    // The first reply after them is the marker's.
    handleFileMessage({{"t", "file-get"}, {"id", 77}, {"path", base + "/missing"}});
    EXPECT_EQ(reply(), errorFor(77, "無法開啟檔案（可能正在使用中或沒有權限）"));
    EXPECT_FALSE(fs::exists(uploads + "/a"));
}

TEST_F(FileTransfer, ALargeDownloadArrivesByteForByte) {
    // The odd 123 bytes make the last chunk a short one.
    const std::string bytes = randomBytes(5 * 1024 * 1024 + 123, 2);
    makeUserFile(desktop + "/big.bin", bytes);
    // Four different bytes in the id make the byte order visible: the header must carry them
    // lowest first, 04 03 02 01.
    handleFileMessage({{"t", "file-get"}, {"id", 0x01020304}, {"path", desktop + "/big.bin"}});
    EXPECT_EQ(
        reply(),
        (json{{"t", "file-get-start"}, {"id", 0x01020304}, {"name", "big.bin"}, {"size", bytes.size()}}));
    std::string received;
    while (received.size() < bytes.size()) {
        auto payload = binaryPayload();
        // binaryPayload gives up after ten seconds, so a stalled download ends the test here
        // instead of looping on.
        ASSERT_TRUE(payload);
        ASSERT_GE(payload->size(), 5u);
        // At most 65536 bytes of file data, after the five header bytes: the frame type 2 and the
        // four bytes of the id.
        ASSERT_LE(payload->size(), 5u + 65536u);
        EXPECT_EQ(payload->substr(0, 5), std::string("\x02\x04\x03\x02\x01", 5));
        received += payload->substr(5);
    }
    EXPECT_EQ(reply(), (json{{"t", "file-get-end"}, {"id", 0x01020304}}));
    EXPECT_EQ(sha256(received), sha256(bytes));

    makeUserFile(desktop + "/empty", "");
    handleFileMessage({{"t", "file-get"}, {"id", 2}, {"path", desktop + "/empty"}});
    EXPECT_EQ(reply(), (json{{"t", "file-get-start"}, {"id", 2}, {"name", "empty"}, {"size", 0}}));
    // An empty file has its start followed directly by its end.
    EXPECT_EQ(reply(), (json{{"t", "file-get-end"}, {"id", 2}}));
}

TEST_F(FileTransfer, OnlyRegularFilesTheUserMayReadAreServed) {
    // The account owns the FIFO and may read it, so the refusal has to come from its type. A plain
    // blocking open of a FIFO for reading would wait for a writer.
    ASSERT_EQ(mkfifo((desktop + "/fifo").c_str(), 0666), 0);
    ASSERT_EQ(chown((desktop + "/fifo").c_str(), user.uid, user.gid), 0);
    // The link belongs to a folder the account can read, but its target is root's. The rights on
    // the target decide.
    ASSERT_EQ(symlink("/etc/shadow", (desktop + "/link").c_str()), 0);
    const std::string refused[] = {
        desktop + "/fifo", desktop, desktop + "/missing", "/etc/shadow", desktop + "/link",
        "relative.txt",    ""};
    uint32_t id = 1;
    for (const std::string& path : refused) {
        handleFileMessage({{"t", "file-get"}, {"id", id}, {"path", path}});
        EXPECT_EQ(reply(), errorFor(id, "無法開啟檔案（可能正在使用中或沒有權限）")) << path;
        ++id;
    }
}

TEST_F(FileTransfer, ATemporaryViewerMayOnlyUploadToTheDesktopFolder) {
    // SetUp has already opened a session for an account. It has to end before one with an empty
    // account, a temporary viewer, takes its place on the same socket.
    closeSession();
    startViewerSession("");
    handleFileMessage({{"t", "file-ls"}, {"id", 1}, {"path", "/"}});
    EXPECT_EQ(reply(), errorFor(1, "臨時連線只能傳檔案給對方；瀏覽與下載需要登入帳號"));
    handleFileMessage({{"t", "file-get"}, {"id", 2}, {"path", "/etc/hostname"}});
    EXPECT_EQ(reply(), errorFor(2, "臨時連線只能傳檔案給對方；瀏覽與下載需要登入帳號"));
    json failure;
    // Even the desktop, the parent of the upload folder, is refused when the viewer names it; only
    // a request without a folder goes through.
    EXPECT_EQ(upload(3, "a.txt", "a", desktop, &failure), "");
    EXPECT_EQ(failure, errorFor(3, "臨時連線只能傳到對方桌面的「遠端傳來的檔案」"));
    EXPECT_EQ(upload(4, "a.txt", "a"), uploads + "/a.txt") << "the upload folder is made when missing";
    EXPECT_EQ(statOf(uploads + "/a.txt").st_uid, user.uid);
}

// A login screen is nobody too: nothing is done as the display manager's account.
TEST_F(FileTransfer, NobodyAtTheConsoleRefusesEveryFileOperation) {
    const std::string file = base + "/root/run/tovrex/console-session";
    // Two ways of having nobody there: no session file at all, and one of class greeter. The
    // greeter's file names the real test account, so an unknown user cannot be the reason for the
    // refusal.
    for (const std::string& console : {std::string(), "ID=g1\nUSER=" + user.name + "\nDISPLAY=:99\nCLASS=greeter\n"}) {
        SCOPED_TRACE(console);
        // Removes the file in both rounds; the greeter's round then writes its own.
        setConsoleUser(false);
        if (!console.empty()) std::ofstream(file) << console;
        json failure;
        EXPECT_EQ(upload(1, "a.txt", "a", "", &failure), "");
        EXPECT_EQ(failure, errorFor(1, "找不到桌面資料夾"));
        // /tmp exists and is writable, yet it is reported as missing: without a console user there
        // is nobody to look it up for.
        EXPECT_EQ(upload(2, "a.txt", "a", "/tmp", &failure), "");
        EXPECT_EQ(failure, errorFor(2, "目的資料夾不存在"));
        handleFileMessage({{"t", "file-get"}, {"id", 3}, {"path", "/etc/hostname"}});
        EXPECT_EQ(reply(), errorFor(3, "無法開啟檔案（可能正在使用中或沒有權限）"));
    }
    // The same file as a user's session: the upload lands on that user's desktop.
    setConsoleUser(true);
    EXPECT_EQ(upload(4, "a.txt", "a"), uploads + "/a.txt");
}

TEST_F(FileTransfer, ASessionEndingMidTransferKeepsNoPartialFile) {
    handleFileMessage({{"t", "file-put"}, {"id", 1}, {"name", "partial.bin"}, {"size", 100}});
    ASSERT_EQ(reply(), (json{{"t", "file-put-ready"}, {"id", 1}}));
    // Half of the announced 100 bytes, so the upload is open and incomplete when the session ends.
    auto some = chunk(1, std::string(50, 'x'));
    writeUploadChunk(some.data(), some.size());
    ASSERT_TRUE(fs::exists(uploads + "/partial.bin"));

    // A download held back by a viewer that stops reading.
    makeUserFile(desktop + "/big.bin", randomBytes(8 * 1024 * 1024, 3));
    // With the reader stopped, the eight megabytes cannot all leave, which keeps the download
    // running long enough to be caught in the middle.
    server.setReading(false);
    handleFileMessage({{"t", "file-get"}, {"id", 2}, {"path", desktop + "/big.bin"}});
    ASSERT_EQ(runningDownloads(), 1);

    // The unfinished upload is gone as soon as this returns, whereas the download's thread may
    // take longer and is polled for below.
    closeSession();
    EXPECT_FALSE(fs::exists(uploads + "/partial.bin"));
    // Reading resumes so that whatever was already queued can drain while the thread winds down.
    server.setReading(true);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (runningDownloads() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(runningDownloads(), 0) << "the download thread stops with the session";

    // The next session knows nothing of either, and its first reply is its own.
    startViewerSession("owner");
    // The chunk and the end carry id 1 of the session that is gone. The new one must not recognise
    // them, nor bring the old file back.
    writeUploadChunk(some.data(), some.size());
    handleFileMessage({{"t", "file-put-end"}, {"id", 1}});
    handleFileMessage({{"t", "file-get"}, {"id", 5}, {"path", desktop + "/missing"}});
    std::optional<json> next;
    // The socket is shared by both sessions, so the old download's start may still be waiting to
    // be read. It is passed over; any other message is taken as the first reply.
    do {
        next = reply();
    } while (next && (*next)["t"] == "file-get-start");
    EXPECT_EQ(next, errorFor(5, "無法開啟檔案（可能正在使用中或沒有權限）"));
    EXPECT_FALSE(fs::exists(uploads + "/partial.bin"));
}

TEST_F(FileTransfer, CancelStopsADownloadWithoutAnEnd) {
    makeUserFile(desktop + "/big.bin", randomBytes(8 * 1024 * 1024, 4));
    server.setReading(false);
    handleFileMessage({{"t", "file-get"}, {"id", 2}, {"path", desktop + "/big.bin"}});
    // Sent while the reader is stopped, so the download cannot have finished before the cancel
    // reaches it.
    handleFileMessage({{"t", "file-cancel"}, {"id", 2}});
    server.setReading(true);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (runningDownloads() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(runningDownloads(), 0);
    handleFileMessage({{"t", "file-get"}, {"id", 6}, {"path", desktop + "/missing"}});
    // The start went out before the cancel and still arrives. The next message has to be the
    // marker's error, which shows that the cancelled download sent no end.
    auto start = reply();
    ASSERT_TRUE(start);
    EXPECT_EQ((*start)["t"], "file-get-start");
    EXPECT_EQ(reply(), errorFor(6, "無法開啟檔案（可能正在使用中或沒有權限）"))
        << "no file-get-end in between";
}

TEST_F(FileTransfer, LogLinesNameThePathsSafely) {
    // Must exist before the first upload: the complete list of lines is compared below, so one
    // line too few or too many fails.
    testsupport::LogRecorder log;
    // A line break in the folder's name would split one log entry in two. It has to appear as the
    // four characters \\x0a instead.
    const std::string folder = base + "/line\nbreak";
    makeUserFolder(folder);
    const std::string path = upload(1, "a.txt", "abc", folder);
    EXPECT_EQ(path, folder + "/a.txt");
    handleFileMessage({{"t", "file-put"}, {"id", 2}, {"name", "b.txt"}, {"size", 5}});
    ASSERT_EQ(reply(), (json{{"t", "file-put-ready"}, {"id", 2}}));
    handleFileMessage({{"t", "file-cancel"}, {"id", 2}});
    // Waits for the last line expected before the whole list is compared, so a slow log cannot
    // make the list look short.
    ASSERT_TRUE(log.waitFor("[file] upload 2 cancelled", 5s)) << log.text();
    const std::string safe = base + "/line\\x0abreak/a.txt";
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"[file] receiving " + safe + " (3 bytes)", "[file] received " + safe,
                                        "[file] receiving " + uploads + "/b.txt (5 bytes)",
                                        "[file] upload 2 cancelled"}));
}

// Run by run-twice-at-once only: this case keeps its folders in use, with a file in them, until the
// file named by TOVREX_RELEASE_FILE appears, while a second run of this program goes through the suite.
TEST_F(FileTransfer, DISABLED_KeepsItsFoldersUntilReleased) {
    const char* release = std::getenv("TOVREX_RELEASE_FILE");
    ASSERT_TRUE(release) << "run by run-twice-at-once";
    ASSERT_EQ(upload(1, "kept.txt", "kept"), uploads + "/kept.txt");
    // Tells the waiting script that the folders are now in use, with this process's id inside.
    std::ofstream(std::string(release) + ".held") << getpid() << "\n";
    // A limit, so a release that never comes fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 200s;
    while (!fs::exists(release) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(fs::exists(release)) << "never released";
    // Holds only if the second run worked in a home of its own: both use the same account and the
    // same paths.
    EXPECT_EQ(readFile(uploads + "/kept.txt"), "kept") << "the other run changed this case's folders";
}

TEST_F(FileTransfer, ADownloadSendsExactlyTheSizeItAnnounced) {
    // The file changes while the viewer has stopped reading: one that shrank is a failed read, never a
    // whole file; one that grew is cut at the size the viewer was told.
    const struct {
        const char* name;
        bool shrinks;
    } cases[] = {{"shrinks", true}, {"grows", false}};
    uint32_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = desktop + "/" + c.name + ".bin";
        const std::string bytes = randomBytes(8 * 1024 * 1024, 6);
        makeUserFile(path, bytes);
        // Stopped before the request, so the file can be changed while most of its eight megabytes
        // are still unsent.
        server.setReading(false);
        handleFileMessage({{"t", "file-get"}, {"id", id}, {"path", path}});
        ASSERT_EQ(runningDownloads(), 1);
        if (c.shrinks) {
            // Cuts the file far below the 8388608 bytes already announced, so the download runs
            // into the end too early.
            ASSERT_EQ(truncate(path.c_str(), 100000), 0);
        } else {
            std::ofstream(path, std::ios::binary | std::ios::app) << randomBytes(1024 * 1024, 7);
        }
        server.setReading(true);
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (runningDownloads() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(runningDownloads(), 0);
        std::size_t received = 0;
        // Draining ends at the first pause without a frame. The shrinking case does not check its
        // count, so a short pause is enough; the growing one waits longer because every byte has
        // to be counted.
        while (auto payload = server.waitForBinary(c.shrinks ? 200ms : 2s))
            received += payload->size() - 1 - viewer.size() - 5;
        // A marker again: its error closes the list of replies, and 100 + id keeps it apart from
        // the download's own id.
        handleFileMessage({{"t", "file-get"}, {"id", 100 + id}, {"path", desktop + "/missing"}});
        std::vector<json> replies;
        for (auto next = reply(); next; next = reply()) {
            replies.push_back(*next);
            if ((*next)["t"] == "file-error") break;
        }
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(replies.front()["t"], "file-get-start");
        EXPECT_EQ(replies.front()["size"], bytes.size());
        EXPECT_EQ(replies.back(), errorFor(100 + id, "無法開啟檔案（可能正在使用中或沒有權限）"));
        // A complete download gives exactly three messages: start, end and the marker's error. A
        // failed one lacks the end, which leaves two.
        const bool ended = replies.size() == 3 && replies[1] == json{{"t", "file-get-end"}, {"id", id}};
        if (c.shrinks) {
            EXPECT_EQ(replies.size(), 2u) << "a truncated file is not reported as complete";
        } else {
            EXPECT_TRUE(ended);
            EXPECT_EQ(received, bytes.size());
        }
        ++id;
    }
}

TEST_F(FileTransfer, AnUploadIsWrittenUnderAHiddenNameUntilItIsWhole) {
    handleFileMessage({{"t", "file-put"}, {"id", 1}, {"name", "doc.txt"}, {"size", 6}});
    ASSERT_EQ(reply(), (json{{"t", "file-put-ready"}, {"id", 1}}));
    auto first = chunk(1, "abc");
    writeUploadChunk(first.data(), first.size());
    // Collects the dot files in the upload folder. It looks again on each call, so the same helper
    // serves before and after the upload ends.
    auto hidden = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(uploads))
            if (entry.path().filename().string().front() == '.') found.push_back(entry.path());
        return found;
    };
    // The final name is taken at once and stays empty; the bytes go to a hidden file beside it.
    EXPECT_EQ(statOf(uploads + "/doc.txt").st_size, 0);
    ASSERT_EQ(hidden().size(), 1u);
    EXPECT_EQ(readFile(hidden()[0]), "abc");
    EXPECT_EQ(statOf(hidden()[0]).st_uid, user.uid);
    // Upload 1 is still open and its visible file empty, yet the name already counts as used, so
    // two uploads in progress cannot end up at the same path.
    EXPECT_EQ(upload(2, "doc.txt", "x"), uploads + "/doc (2).txt") << "the reserved name is taken";

    auto rest = chunk(1, "def");
    writeUploadChunk(rest.data(), rest.size());
    // The end puts the collected bytes under the final name. Nothing hidden may remain beside it.
    handleFileMessage({{"t", "file-put-end"}, {"id", 1}});
    EXPECT_EQ(reply(), (json{{"t", "file-put-done"}, {"id", 1}, {"path", uploads + "/doc.txt"}}));
    EXPECT_EQ(readFile(uploads + "/doc.txt"), "abcdef");
    EXPECT_TRUE(hidden().empty());

    // A cancel takes both away.
    handleFileMessage({{"t", "file-put"}, {"id", 3}, {"name", "gone.txt"}, {"size", 6}});
    ASSERT_EQ(reply(), (json{{"t", "file-put-ready"}, {"id", 3}}));
    writeUploadChunk(first.data(), first.size());
    handleFileMessage({{"t", "file-cancel"}, {"id", 3}});
    handleFileMessage({{"t", "file-put-end"}, {"id", 99}}); // unknown: no reply, but handled after
    EXPECT_FALSE(fs::exists(uploads + "/gone.txt"));
    EXPECT_TRUE(hidden().empty());
}

TEST_F(FileTransfer, NewFilesAndFoldersFollowTheConsoleSessionsUmask) {
    // The session's leader: a process with the user's umask of 027.
    const pid_t leader = fork();
    if (leader == 0) {
        umask(027);
        // Does nothing but stay alive, because its umask can only be read from /proc while the
        // process exists.
        pause();
        _exit(0);
    }
    ASSERT_GT(leader, 0);
    // fork may return here before the child has set its umask, so the value is read back from
    // /proc. An upload made too early would see the umask inherited from the test.
    auto umaskSeen = [&] {
        std::ifstream status("/proc/" + std::to_string(leader) + "/status");
        return std::string(std::istreambuf_iterator<char>(status), {}).find("Umask:\t0027") !=
               std::string::npos;
    };
    // About two seconds at most; if the value never appears, the mode checks below fail.
    for (int i = 0; i < 2000 && !umaskSeen(); ++i)
        std::this_thread::sleep_for(1ms);
    std::ofstream(base + "/root/run/tovrex/console-session")
        << "ID=c1\nUSER=" << user.name << "\nDISPLAY=:99\nXAUTHORITY=\nPID=" << leader << "\n";
    // The folder has to be made anew by the next upload, or its mode would say nothing about this
    // umask.
    fs::remove_all(uploads);
    const std::string path = upload(1, "a.txt", "a");
    // The leader is ended and reaped before the checks, so a failed one leaves no process behind.
    kill(leader, SIGKILL);
    waitpid(leader, nullptr, 0);
    // A umask of 027 takes writing from the group and everything from others: 0666 or 0644 becomes
    // 0640 for the file, 0777 or 0755 becomes 0750 for the folder.
    EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);
    EXPECT_EQ(statOf(uploads).st_mode & 07777, 0750u);

    // Without a leader to ask, the usual 022.
    setConsoleUser(true);
    EXPECT_EQ(statOf(upload(2, "b.txt", "b")).st_mode & 07777, 0644u);
}

TEST_F(FileTransfer, AtMostSixtyFourUploadsAreOpenAtOnce) {
    // All ask for the same name, so each open upload also reserves a numbered name of its own, up
    // to \"f (64)\".
    for (uint32_t id = 1; id <= 64; ++id) {
        handleFileMessage({{"t", "file-put"}, {"id", id}, {"name", "f"}, {"size", 1}});
        ASSERT_EQ(reply(), (json{{"t", "file-put-ready"}, {"id", id}})) << id;
    }
    handleFileMessage({{"t", "file-put"}, {"id", 65}, {"name", "f"}, {"size", 1}});
    EXPECT_EQ(reply(), errorFor(65, "無法建立檔案"));
    // An id still open may be used again; one that ended frees its place.
    handleFileMessage({{"t", "file-put"}, {"id", 2}, {"name", "f"}, {"size", 1}});
    EXPECT_EQ(reply(), (json{{"t", "file-put-ready"}, {"id", 2}}));
    // This brings the count down to 63, so id 66 takes the 64th place where id 65 was refused.
    handleFileMessage({{"t", "file-cancel"}, {"id", 1}});
    handleFileMessage({{"t", "file-put"}, {"id", 66}, {"name", "f"}, {"size", 1}});
    EXPECT_EQ(reply(), (json{{"t", "file-put-ready"}, {"id", 66}}));
}

TEST_F(FileTransfer, AFreshAccountsMissingDesktopIsMadeAsTheUser) {
    // Takes the upload folder along with the desktop, so the next upload has two levels to create,
    // both with the account's rights.
    fs::remove_all(desktop);
    closeSession();
    startViewerSession("");
    EXPECT_EQ(upload(1, "a.txt", "a"), uploads + "/a.txt");
    EXPECT_EQ(statOf(desktop).st_uid, user.uid);
    EXPECT_TRUE(S_ISDIR(statOf(desktop).st_mode));
}

TEST_F(FileTransfer, ALinkToAFileIsDownloadedAndListedAsItsTarget) {
    makeUserFile(desktop + "/real.txt", "12345678");
    ASSERT_EQ(symlink((desktop + "/real.txt").c_str(), (desktop + "/link.txt").c_str()), 0);
    handleFileMessage({{"t", "file-get"}, {"id", 1}, {"path", desktop + "/link.txt"}});
    // The name is the link's, the size the target's. The link's own size would be the length of
    // the path it holds.
    EXPECT_EQ(reply(), (json{{"t", "file-get-start"}, {"id", 1}, {"name", "link.txt"}, {"size", 8}}));
    auto payload = binaryPayload();
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->substr(5), "12345678");
    EXPECT_EQ(reply(), (json{{"t", "file-get-end"}, {"id", 1}}));

    handleFileMessage({{"t", "file-ls"}, {"path", desktop}});
    auto listing = reply();
    ASSERT_TRUE(listing);
    bool seen = false;
    // The entry is searched for by name because the position in the listing is not what is being
    // tested. \"s\" has to be the target's size and \"d\" false, as for a plain file.
    for (const json& entry : (*listing)["entries"])
        if (entry["n"] == "link.txt") {
            seen = true;
            EXPECT_EQ(entry["s"], 8);
            EXPECT_EQ(entry["d"], false);
        }
    EXPECT_TRUE(seen) << listing->dump();
}

TEST_F(FileTransfer, AHelperOfAnotherProtocolIsRefusedWithALogLine) {
    // A helper of another release: it greets with protocol 3.
    const std::string other = base + "/other-helper";
    // The script sends its greeting on descriptor 3: four letters, then the protocol number as
    // four bytes, lowest first.
    std::ofstream(other) << "#!/bin/bash\nprintf 'TVFO\\x03\\x00\\x00\\x00' >&3\n";
    ASSERT_EQ(chmod(other.c_str(), 0755), 0);
    // Replaces the helper for the cases after this one too, until their SetUp sets the regular one
    // again.
    setUserFileHelper(other);
    testsupport::LogRecorder log;
    // The file does not exist and need not: the helper is turned down before any path matters. The
    // viewer sees the usual message, and only the log gives the real reason.
    handleFileMessage({{"t", "file-get"}, {"id", 1}, {"path", desktop + "/a"}});
    EXPECT_EQ(reply(), errorFor(1, "無法開啟檔案（可能正在使用中或沒有權限）"));
    EXPECT_TRUE(log.waitFor("[file] the file helper " + other + " speaks protocol 3, not 2: refused", 5s))
        << log.text();
}

TEST_F(FileTransfer, TheProgramItselfIsTheHelper) {
    const char* program = std::getenv("TOVREX_BINARY");
    ASSERT_TRUE(program);
    // The main program takes the place of the separate helper here, so a download and an upload
    // both have to work through it.
    setUserFileHelper(testuser::reachableCopy(program));
    makeUserFile(desktop + "/mine.txt", "mine");
    handleFileMessage({{"t", "file-get"}, {"id", 1}, {"path", desktop + "/mine.txt"}});
    EXPECT_EQ(reply(), (json{{"t", "file-get-start"}, {"id", 1}, {"name", "mine.txt"}, {"size", 4}}));
    EXPECT_EQ(reply(), (json{{"t", "file-get-end"}, {"id", 1}}));
    EXPECT_EQ(upload(2, "b.txt", "bytes"), uploads + "/b.txt");
    EXPECT_EQ(statOf(uploads + "/b.txt").st_uid, user.uid);
}

TEST_F(FileTransfer, ANewConsoleUserGetsAHelperOfTheirOwn) {
    ASSERT_TRUE(testuser::ensureAdministrator());
    const auto other = userAccount(testuser::administratorName);
    ASSERT_TRUE(other);
    // Gets a helper running for the first account, so the change of user below meets one already
    // in use.
    EXPECT_EQ(statOf(upload(1, "a.txt", "a")).st_uid, user.uid);
    // An upload still open stays with the helper that made it.
    handleFileMessage({{"t", "file-put"}, {"id", 2}, {"name", "open.txt"}, {"size", 4}});
    ASSERT_EQ(reply(), (json{{"t", "file-put-ready"}, {"id", 2}}));

    // Only the session file changes while the viewer's session stays the same. The next upload has
    // to notice and act for the other account.
    std::ofstream(base + "/root/run/tovrex/console-session")
        << "ID=c2\nUSER=" << other->name << "\nDISPLAY=:99\nXAUTHORITY=\n";
    // That account's home is the machine's own, which other test runs may use at the same time: a name
    // of this run's, and only that file is removed.
    const std::string otherUploads = other->home + "/Desktop/" + uploadFolderName;
    const std::string name = "b-" + std::to_string(getpid()) + ".txt";
    const std::string path = upload(3, name, "b");
    EXPECT_EQ(path, otherUploads + "/" + name);
    EXPECT_EQ(statOf(path).st_uid, other->uid);
    fs::remove(path);

    // The chunk for id 2 arrives after the change of user. It still has to reach the first
    // account's file, under that account's ownership and in its upload folder.
    auto bytes = chunk(2, "open");
    writeUploadChunk(bytes.data(), bytes.size());
    handleFileMessage({{"t", "file-put-end"}, {"id", 2}});
    EXPECT_EQ(reply(), (json{{"t", "file-put-done"}, {"id", 2}, {"path", uploads + "/open.txt"}}));
    EXPECT_EQ(statOf(uploads + "/open.txt").st_uid, user.uid);
}
