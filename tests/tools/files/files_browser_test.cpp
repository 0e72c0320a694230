// A browser viewer moves files to and from the console user's folders: headless Chromium through the
// browser rig, the host's connect loop in this process as root, inside a private network namespace.
#include "e2e/browser_host.h"
#include "tools/files/file_fixture.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace filetest;

namespace {

// The viewer page's seeded bytes (xorshift32), made here too.
std::string seededBytes(std::size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    // Xorshift never leaves a state of zero, so seed 0 is replaced by 1.
    uint32_t x = seed ? seed : 1;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // One step per byte, of which the low eight bits are kept. Seed 1 goes 1, 0x2001, 0x2001,
        // 0x42021, so the first byte is 0x21. The shifts and their order must match the page's
        // generator.
        c = static_cast<char>(x & 0xff);
    }
    return bytes;
}

// User plus system time of all threads of this process; other processes, the browser's included,
// are not counted.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class BrowserFiles : public ConsoleUserFolders {
protected:
    void SetUp() override {
        // Leaving before the base SetUp keeps base empty, so the base TearDown has nothing to
        // unmount or delete.
        if (!std::getenv("TOVREX_IN_NETNS")) GTEST_SKIP() << "browser tests run inside tests/e2e/netns-run";
        ConsoleUserFolders::SetUp();
        // A skip or a failed assertion in the base SetUp returns from that function only, so its
        // outcome has to be checked here before the browser starts.
        if (!ready()) return;
        ASSERT_TRUE(browser.start("512340987"));
    }

    void TearDown() override {
        // The browser and the host loop stop first, while the home they work in is still mounted.
        browser.stop();
        ConsoleUserFolders::TearDown();
    }

    // A joined page; an account viewer comes in authorized from the device list.
    int openViewer(bool account) {
        const int page = browser.openViewer(account);
        // ASSERT_GE cannot be used in a function that returns a value, so a failed open is
        // recorded and the negative page number goes back to the caller.
        EXPECT_GE(page, 0);
        return page;
    }

    json eval(int page, const std::string& js) { return browser.eval(page, js); }

    e2e::BrowserHost browser;
};

} // namespace

TEST_F(BrowserFiles, ATemporaryViewerUploadsToTheDesktopFolderOnly) {
    const int page = openViewer(false);
    json put = eval(page, "tovrexFilePut(1, 'report.pdf', 3000000, 7)");
    ASSERT_EQ(put["reply"]["t"], "file-put-done") << put.dump();
    const std::string path = put["reply"]["path"];
    EXPECT_EQ(path, uploads + "/report.pdf");
    // Two comparisons in a chain: the page's hash against the bytes regenerated here, then the
    // stored file against the page's hash. A generator that drifted apart fails the first, a
    // damaged transfer the second.
    EXPECT_EQ(put["sha256"], sha256Hex(seededBytes(3000000, 7)));
    EXPECT_EQ(sha256Hex(readFile(path)), put["sha256"]) << "the stored bytes are the viewer's";
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);

    put = eval(page, "tovrexFilePut(2, 'x', 10, 1, '/tmp')");
    EXPECT_EQ(put["reply"], errorFor(2, "臨時連線只能傳到對方桌面的「遠端傳來的檔案」"));
    EXPECT_EQ(eval(page, "tovrexFileLs(3, '/')"),
              errorFor(3, "臨時連線只能傳檔案給對方；瀏覽與下載需要登入帳號"));
    EXPECT_EQ(eval(page, "tovrexFileGet(4, '/etc/hostname')")["reply"],
              errorFor(4, "臨時連線只能傳檔案給對方；瀏覽與下載需要登入帳號"));
}

TEST_F(BrowserFiles, AnAccountViewerBrowsesDownloadsAndUploads) {
    const int page = openViewer(true);
    json listing = eval(page, "tovrexFileLs(1, '')");
    ASSERT_TRUE(listing["entries"].is_array()) << listing.dump();
    // An empty path asks for the starting folders instead of a directory's contents, and the
    // desktop comes first with its label.
    EXPECT_EQ(listing["entries"][0], (json{{"n", desktop}, {"d", true}, {"label", "desktop"}}));

    // Hostile names all land inside the upload folder, with safe names.
    const struct {
        const char* name;
        const char* stored;
    } names[] = {{"../../../etc/evil", "evil"},
                 {"/root/.bashrc", ".bashrc"},
                 {"..\\..\\a.txt", "a.txt"},
                 {"..", "file"},
                 {"", "file (2)"}};
    // The order of the rows matters: \"..\" is stored as \"file\", so the empty name, which falls
    // back to the same word, gets \"file (2)\".
    uint32_t id = 10;
    for (const auto& c : names) {
        // Dumping the name as JSON turns it into a quoted script literal, so backslashes reach the
        // page unchanged.
        json put =
            eval(page, "tovrexFilePut(" + std::to_string(id++) + ", " + json(c.name).dump() + ", 100, 3)");
        EXPECT_EQ(put["reply"]["path"], uploads + "/" + c.stored) << c.name << ": " << put.dump();
    }
    EXPECT_FALSE(fs::exists("/etc/evil"));

    // Five bytes over a multiple of 65536, so the transfer cannot end on a full chunk: 512 full
    // ones would leave 5 bytes.
    const std::size_t size = 32 * 1024 * 1024 + 5;
    const std::string bytes = seededBytes(size, 9);
    makeUserFile(desktop + "/big.bin", bytes);
    json got = eval(page, "tovrexFileGet(20, " + json(desktop + "/big.bin").dump() + ")");
    ASSERT_EQ(got["start"], (json{{"t", "file-get-start"}, {"id", 20}, {"name", "big.bin"}, {"size", size}}));
    EXPECT_EQ(got["end"], (json{{"t", "file-get-end"}, {"id", 20}}));
    EXPECT_EQ(got["size"], size);
    EXPECT_LE(got["maxChunk"].get<int>(), 65536);
    EXPECT_EQ(got["sha256"], sha256Hex(bytes)) << "byte for byte";

    json put = eval(page, "tovrexFilePut(21, 'big-up.bin', " + std::to_string(size) + ", 11)");
    ASSERT_EQ(put["reply"]["t"], "file-put-done") << put.dump();
    EXPECT_EQ(sha256Hex(readFile(put["reply"]["path"])), put["sha256"]);

    ASSERT_EQ(mkfifo((desktop + "/fifo").c_str(), 0666), 0);
    ASSERT_EQ(chown((desktop + "/fifo").c_str(), user.uid, user.gid), 0);
    // All four get the same message, so the reply does not tell a missing path from a forbidden
    // one.
    for (const std::string& refused :
         {desktop + "/fifo", desktop, desktop + "/missing", std::string("/etc/shadow")}) {
        json reply = eval(page, "tovrexFileGet(30, " + json(refused).dump() + ")");
        EXPECT_EQ(reply["reply"], errorFor(30, "無法開啟檔案（可能正在使用中或沒有權限）")) << refused;
    }
}

// Not run in CI (a benchmark, by hand): upload and download throughput through the rig on loopback,
// five rounds each way, the median and the host's CPU over it:
//   tests/e2e/netns-run build/tests/tools/files/test_file_browser
//       --gtest_also_run_disabled_tests --gtest_filter=BrowserFiles.DISABLED_Throughput
TEST_F(BrowserFiles, DISABLED_Throughput) {
    const int page = openViewer(true);
    const std::size_t size = 64 * 1024 * 1024;
    makeUserFile(desktop + "/bench.bin", seededBytes(size, 5));
    for (const bool download : {true, false}) {
        std::vector<double> rates, cpu;
        // Round 0 is thrown away, which leaves five samples; after sorting, index 5 / 2 = 2 is the
        // median.
        for (int round = 0; round < 6; ++round) {
            const double before = cpuSeconds();
            const std::string id = std::to_string(100 + round);
            json result =
                download
                    ? eval(page, "tovrexFileGet(" + id + ", " + json(desktop + "/bench.bin").dump() + ")")
                    : eval(page,
                           "tovrexFilePut(" + id + ", 'bench-up.bin', " + std::to_string(size) + ", 6)");
            const double seconds = result["ms"].get<double>() / 1000;
            if (round == 0) continue; // warm-up
            // Decimal megabytes: 67108864 bytes in 0.5 s give 134.2 MB/s.
            rates.push_back(size / 1e6 / seconds);
            // The host's CPU time over the page's elapsed time; it can exceed 100 when several
            // threads are busy.
            cpu.push_back(100 * (cpuSeconds() - before) / seconds);
        }
        // The two lists are sorted independently, so the median rate and the median CPU may come
        // from different rounds.
        std::sort(rates.begin(), rates.end());
        std::sort(cpu.begin(), cpu.end());
        std::printf("[bench] %s: median %.1f MB/s (%.1f to %.1f), host CPU median %.0f%%\n",
                    download ? "download" : "upload", rates[rates.size() / 2], rates.front(), rates.back(),
                    cpu[cpu.size() / 2]);
    }
}
