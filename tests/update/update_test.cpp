#include "app/app_test_util.h"
#include "app/settings.h"
#include "platform/http_test_server.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "service/service.h"
#include "support/test_certs.h"
#include "update/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <regex>
#include <thread>

extern char** environ;

namespace {

using apptest::exists;
using apptest::readFile;
using apptest::TempHome;
using apptest::writeFile;

std::string digestOf(const std::string& bytes) {
    return sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Ended, or a zombie nobody has reaped yet.
bool gone(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// Polls for what a test asserts; false after a limit far above what it needs.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The pid the stubborn probe wrote, once it is there; 0 when it never comes.
pid_t probePid(const std::string& pidFile) {
    pid_t pid = 0;
    eventually(
        [&] {
            const std::string text = readFile(pidFile);
            pid = text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
            return pid > 0;
        },
        std::chrono::seconds(30));
    return pid;
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The trial probe, padded to a size no check refuses; each variant is a different file.
std::string newProgram(char variant = 'a') {
    std::string bytes = readFile(TRIAL_PROBE);
    bytes.resize(std::max<std::size_t>(bytes.size(), 70000), '\0');
    bytes += variant;
    return bytes;
}

// A private root that trusts the test CA, an HTTPS server signed by it, and a program folder with a
// "running program" of its own, so no test touches the test binary or the real program.
class Updater : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* proxy :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            home.set(proxy, std::nullopt);
        writeFile(home.path("root/etc/ssl/certs/ca-certificates.crt"),
                  readFile(testsupport::testCerts().caPem));
        std::filesystem::create_directories(files.folder);
        writeFile(files.program, runningProgram);
        chmod(files.program.c_str(), 0755);
        home.set("UPDATE_PROBE_MODE", "ok");
        home.set("UPDATE_PROBE_FOLDER", std::filesystem::current_path().string());
    }

    std::string server() const { return "wss://" + https.url("").substr(std::string("https://").size()); }
    void announce(const std::string& body) { https.reply("/api/host-version", {200, body, "", 0}); }
    void serve(const std::string& program) {
        https.reply("/download/tovrex-update.exe", {200, program, "", 0});
    }
    std::vector<std::string> folderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(files.folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempHome home;
    HttpTestServer https{testsupport::testCerts().serverPem, testsupport::testCerts().serverKey};
    UpdateFiles files{home.path("opt/tovrex"), home.path("opt")};
    std::string runningProgram = std::string("the running program ") + std::string(100, 'r');
};

TEST_F(Updater, EachStepOfTheCheckReportsItsOwnText) {
    const std::string good = newProgram();
    const std::string goodDigest = digestOf(good);
    const std::string own = digestOf(runningProgram);
    const std::string downloading =
        "new version " + goodDigest.substr(0, 12) + " (running " + own.substr(0, 12) + "), downloading\n";
    std::string elfHead = good.substr(0, 64);
    std::string exactlyTooShort = elfHead + std::string(65535 - 64, 'x');
    std::string justLongEnough = elfHead + std::string(65536 - 64, 'x');
    std::string windowsProgram = "MZ" + std::string(70000, 'x');
    std::string otherMachine = good;
    otherMachine[18] = static_cast<char>(otherMachine[18] ^ 0x7f); // e_machine
    std::string upper = goodDigest;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        const char* name;
        std::string version;  // the version reply
        std::string download; // the program served; empty: none (404)
        const char* mode;     // how the new program behaves on its trial run
        std::string result;
        bool downloaded;
    };
    const auto answer = [](const std::string& digest) {
        return R"({"sha256":")" + digest + R"(","other":1})";
    };
    const std::vector<Case> cases = {
        {"digest of 63", answer(goodDigest.substr(1)), good, "ok", "version check: bad answer\n", false},
        {"digest of 65", answer(goodDigest + "0"), good, "ok", "version check: bad answer\n", false},
        {"not hexadecimal", answer(std::string(64, 'g')), good, "ok", "version check: bad answer\n", false},
        {"no sha256", R"({"sha":"x"})", good, "ok", "version check: bad answer\n", false},
        {"not a string", R"({"sha256":64})", good, "ok", "version check: bad answer\n", false},
        {"an array", "[\"" + goodDigest + "\"]", good, "ok", "version check: bad answer\n", false},
        {"not JSON", "sha256=" + goodDigest, good, "ok", "version check: bad answer\n", false},
        {"too deep", std::string(100, '[') + std::string(100, ']'), good, "ok", "version check: bad answer\n",
         false},
        {"up to date", answer(own), good, "ok", "up to date (" + own.substr(0, 12) + ")\n", false},
        {"upper case", answer(upper), good, "ok",
         "new version " + upper.substr(0, 12) + " (running " + own.substr(0, 12) +
             "), downloading\ndownload: sha256 mismatch\n",
         false},
        {"mismatch", answer(digestOf(newProgram('b'))), good, "ok",
         "new version " + digestOf(newProgram('b')).substr(0, 12) + " (running " + own.substr(0, 12) +
             "), downloading\ndownload: sha256 mismatch\n",
         false},
        {"no download", answer(goodDigest), "", "ok", downloading + "download: HTTP 404\n", false},
        {"65,535 bytes", answer(goodDigest), exactlyTooShort, "ok", downloading + "download: not an exe\n",
         false},
        {"65,536 bytes", answer(goodDigest), justLongEnough, "ok",
         downloading + "download: sha256 mismatch\n", false},
        {"a Windows program", answer(goodDigest), windowsProgram, "ok",
         downloading + "download: not an exe\n", false},
        {"another processor", answer(goodDigest), otherMachine, "ok", downloading + "download: not an exe\n",
         false},
        {"--version fails", answer(goodDigest), good, "fail",
         downloading + "new version does not start (exit code 3), skipped\n", false},
        {"--version hangs", answer(goodDigest), good, "hang",
         downloading + "new version does not start (exit code 1), skipped\n", false},
        {"good", answer(goodDigest), good, "ok", downloading + "downloaded and verified\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(files.newProgram());
        announce(c.version);
        if (c.download.empty())
            https.reply("/download/tovrex-update.exe", {404, "", "", 0});
        else
            serve(c.download);
        home.set("UPDATE_PROBE_MODE", c.mode);
        std::string result = "before\n";
        // Only the hanging program meets the short limit; the others end long before theirs.
        const auto limit =
            std::string(c.mode) == "hang" ? std::chrono::milliseconds(300) : std::chrono::minutes(1);
        EXPECT_EQ(checkForUpdate(server(), result, files, limit), c.downloaded);
        EXPECT_EQ(result, "before\n" + c.result);
        // Only a verified program that started stays; nothing half-written is ever left.
        const std::vector<std::string> expected = c.downloaded
                                                      ? std::vector<std::string>{"tovrex", "tovrex.new"}
                                                      : std::vector<std::string>{"tovrex"};
        EXPECT_EQ(folderEntries(), expected);
    }
    EXPECT_EQ(readFile(files.newProgram()), good);
    EXPECT_EQ(apptest::modeOf(files.newProgram()), 0755u);
    EXPECT_EQ(readFile(files.program), runningProgram);
}

TEST_F(Updater, AProgramWithItsPresetConfigurationIsUpToDateWithThePlainProgram) {
    const std::string json = R"({"server":"wss://example.invalid"})";
    std::string trailer = json;
    for (int shift = 0; shift < 32; shift += 8)
        trailer += static_cast<char>((json.size() >> shift) & 0xff);
    trailer += "VEMKACFG";
    writeFile(files.program, runningProgram + trailer);
    announce(R"({"sha256":")" + digestOf(runningProgram) + R"("})");
    std::string result;
    EXPECT_FALSE(checkForUpdate(server(), result, files, std::chrono::milliseconds(300)));
    EXPECT_EQ(result, "up to date (" + digestOf(runningProgram).substr(0, 12) + ")\n");
    EXPECT_EQ(https.hits("/download/tovrex-update.exe"), 0);
}

TEST_F(Updater, OnlyAnHttpsServerWithATrustedCertificateIsAsked) {
    HttpTestServer plain;
    plain.reply("/api/host-version", {200, R"({"sha256":")" + digestOf(newProgram()) + R"("})", "", 0});
    const std::string plainHost = plain.url("").substr(std::string("http://").size());
    for (const std::string& url : {"ws://" + plainHost, "http://" + plainHost}) {
        std::string result;
        EXPECT_FALSE(checkForUpdate(url, result, files, std::chrono::milliseconds(300)));
        EXPECT_EQ(result, "version check: refused, updates are fetched only over https\n") << url;
    }
    EXPECT_EQ(plain.hits("/api/host-version"), 0);

    const auto& certs = testsupport::testCerts();
    HttpTestServer untrusted(certs.untrustedServerPem, certs.untrustedServerKey);
    untrusted.reply("/api/host-version", {200, R"({"sha256":")" + digestOf(newProgram()) + R"("})", "", 0});
    std::string result;
    EXPECT_FALSE(checkForUpdate("wss://" + untrusted.url("").substr(8), result, files,
                                std::chrono::milliseconds(300)));
    EXPECT_EQ(result, "version check: request failed (Windows error 12175)\n");

    result.clear();
    EXPECT_FALSE(checkForUpdate("", result, files, std::chrono::milliseconds(300)));
    EXPECT_EQ(result, "no server configured\n");
    result.clear();
    EXPECT_FALSE(checkForUpdate(server(), result, files, std::chrono::milliseconds(300)));
    EXPECT_EQ(result, "version check: HTTP 404\n");
}

TEST_F(Updater, ANewProgramThatCannotBeWrittenIsReported) {
    const std::string good = newProgram();
    announce(R"({"sha256":")" + digestOf(good) + R"("})");
    serve(good);
    std::filesystem::create_directory(files.newProgram());
    std::string result;
    EXPECT_FALSE(checkForUpdate(server(), result, files, std::chrono::milliseconds(300)));
    EXPECT_EQ(result.substr(result.find('\n') + 1), "cannot write tovrex.new\n");
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{"tovrex", "tovrex.new"}));
    EXPECT_TRUE(isFolder(files.newProgram()));
}

TEST_F(Updater, TheSwapKeepsAProgramInPlaceAndRollsBack) {
    struct Case {
        const char* name;
        std::function<void(const UpdateFiles&)> prepare;
        std::string result;
        bool swapped;
    };
    const std::vector<Case> cases = {
        {"good", [](const UpdateFiles& f) { writeFile(f.newProgram(), "new"); }, "updated, restarting\n",
         true},
        {"an old tovrex.old is replaced",
         [](const UpdateFiles& f) {
             writeFile(f.newProgram(), "new");
             writeFile(f.oldProgram(), "older");
         },
         "updated, restarting\n", true},
        {"tovrex.new is a folder",
         [](const UpdateFiles& f) { std::filesystem::create_directory(f.newProgram()); },
         "install new exe failed (3), rolled back\n", false},
        {"no tovrex.new", [](const UpdateFiles&) {}, "install new exe failed (2), rolled back\n", false},
        {"tovrex.old is a folder",
         [](const UpdateFiles& f) {
             writeFile(f.newProgram(), "new");
             std::filesystem::create_directory(f.oldProgram());
         },
         "rename running exe failed (80)\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(files.folder);
        std::filesystem::create_directories(files.folder);
        writeFile(files.program, runningProgram);
        const ino_t running = inodeOf(files.program);
        c.prepare(files);
        std::string result;
        EXPECT_EQ(swapInUpdate(result, files), c.swapped);
        EXPECT_EQ(result, c.result);
        if (c.swapped) {
            EXPECT_EQ(readFile(files.program), "new");
            EXPECT_EQ(readFile(files.oldProgram()), runningProgram);
            EXPECT_EQ(inodeOf(files.oldProgram()), running); // the running file itself, not a copy
            EXPECT_FALSE(exists(files.newProgram()));
        } else {
            EXPECT_EQ(readFile(files.program), runningProgram);
            EXPECT_EQ(inodeOf(files.program), running);
        }
    }
}

TEST_F(Updater, ASwapInAFolderItCannotWriteChangesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    writeFile(files.newProgram(), "new");
    chmod(files.folder.c_str(), 0755);
    chmod(home.base.c_str(), 0755);
    const auto child = apptest::runChild([&] {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            return 126;
        std::string result;
        const bool swapped = swapInUpdate(result, files);
        std::fputs(result.c_str(), stdout);
        return swapped ? 0 : 1;
    });
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.out, "rename running exe failed (5)\n");
    EXPECT_EQ(readFile(files.program), runningProgram);
    EXPECT_EQ(readFile(files.newProgram()), "new");
    EXPECT_FALSE(exists(files.oldProgram()));
}

TEST_F(Updater, LeftoversAreRemoved) {
    writeFile(files.newProgram(), "new");
    writeFile(files.oldProgram(), "old");
    removeUpdateLeftovers(files);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"tovrex"});
    removeUpdateLeftovers(files); // nothing left to remove
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"tovrex"});

    // What an interrupted download, copy fallback of the swap or install leaves, beside names that
    // only look alike.
    const std::vector<std::string> ours = {".tovrex.new.Ab3xY9", ".tovrex.old.000000", ".tovrex.zzZZ09",
                                           ".tovrex-ui.a1B2c3", ".tovrex-fileop.QWERTY"};
    const std::vector<std::string> others = {".tovrex.new.Ab3xY",   // five characters
                                             ".tovrex.new.Ab3xY9z", // seven
                                             ".tovrex.new.Ab-xY9",  // not a letter or digit
                                             "tovrex.new.Ab3xY9",   // no leading dot
                                             ".other.Ab3xY9",       // a file of another name
                                             ".tovrex.new.",        // nothing after it
                                             "keep.txt"};
    for (const std::string& name : ours)
        writeFile(files.folder + "/" + name, std::string(100, 'x'));
    for (const std::string& name : others)
        writeFile(files.folder + "/" + name, "someone else's");
    // Only regular files: a folder or a link of such a name stays, and so does what the link names.
    std::filesystem::create_directory(files.folder + "/.tovrex.new.FOLDER");
    writeFile(home.path("target"), "the link's target");
    std::filesystem::create_symlink(home.path("target"), files.folder + "/.tovrex.old.LINKED");
    removeUpdateLeftovers(files);
    std::vector<std::string> expected = others;
    expected.insert(expected.end(), {".tovrex.new.FOLDER", ".tovrex.old.LINKED", "tovrex"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folderEntries(), expected);
    EXPECT_EQ(readFile(home.path("target")), "the link's target");
    EXPECT_EQ(readFile(files.program), runningProgram);
}

TEST_F(Updater, TheLogStampsEachEntryOnceWithCrLfLineEnds) {
    EXPECT_EQ(updateLogPath(), machineDataDir() + "/update.log");
    EXPECT_EQ(updateLogPath(), home.path("root/var/lib/vemka/host/update.log"));
    appendUpdateLog(
        "new version 0123456789ab (running ba9876543210), downloading\ndownload: sha256 mismatch\n");
    appendUpdateLog("up to date (0123456789ab)\n");
    const std::regex entries("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d new version 0123456789ab \\(running "
                             "ba9876543210\\), downloading\r\ndownload: sha256 mismatch\r\n"
                             "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d up to date \\(0123456789ab\\)\r\n");
    EXPECT_TRUE(std::regex_match(readFile(updateLogPath()), entries)) << readFile(updateLogPath());
    EXPECT_EQ(apptest::modeOf(updateLogPath()), 0600u);
}

TEST_F(Updater, TheLogStartsAfreshAboveOneMebibyte) {
    const std::string log = home.path("update.log");
    struct Case {
        const char* name;
        off_t size;
        bool kept;
    };
    // The last one is 4 GiB and 10 bytes: its low 32 bits alone would say 10.
    for (const Case& c : {Case{"exactly 1 MiB", 1048576, true}, Case{"one byte more", 1048577, false},
                          Case{"above 4 GiB", off_t(4294967296LL + 10), false}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log);
        writeFile(log, "x");
        ASSERT_EQ(truncate(log.c_str(), c.size), 0); // sparse: takes no room on disk
        appendUpdateLog("entry\n", log);
        struct stat st {};
        ASSERT_EQ(stat(log.c_str(), &st), 0);
        const off_t entry = 20 + 7; // the stamp and "entry\r\n"
        EXPECT_EQ(st.st_size, c.kept ? c.size + entry : entry);
    }
}

// A trial program that ignores SIGTERM ends with the check that runs it: when its stop event is set,
// and when the console check is ended by a signal.
TEST_F(Updater, TheTrialRunEndsWithItsCaller) {
    const std::string good = newProgram();
    announce(R"({"sha256":")" + digestOf(good) + R"("})");
    serve(good);
    const std::string pidFile = home.path("probe.pid");
    home.set("UPDATE_PROBE_MODE", "stubborn");
    home.set("UPDATE_PROBE_PIDFILE", pidFile);

    ManualResetEvent stop;
    std::string result;
    std::thread check([&] { checkForUpdate(server(), result, files, std::chrono::minutes(10), &stop); });
    const pid_t trial = probePid(pidFile);
    ASSERT_GT(trial, 0);
    stop.set();
    check.join();
    EXPECT_TRUE(gone(trial));
    EXPECT_NE(result.find("new version does not start (exit code 1), skipped\n"), std::string::npos)
        << result;
    EXPECT_FALSE(exists(files.newProgram()));

    const std::string program = home.path("opt/tovrex");
    std::filesystem::remove(program);
    ASSERT_EQ(link(apptest::binaryPath().c_str(), program.c_str()), 0) << strerror(errno);
    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        std::filesystem::remove(pidFile);
        SpawnRequest request;
        request.argv = {program, "--check-update", "--server", server()};
        for (char** e = environ; *e; ++e)
            request.environment.emplace_back(*e);
        std::string error;
        std::optional<ChildProcess> console = spawnProcess(request, error);
        ASSERT_TRUE(console) << error;
        const pid_t probe = probePid(pidFile);
        ASSERT_GT(probe, 0);
        ::kill(console->pid(), signal);
        EXPECT_EQ(console->wait().signal, signal);
        EXPECT_TRUE(eventually([&] { return gone(probe); }, std::chrono::seconds(3)));
        if (!gone(probe)) ::kill(probe, SIGKILL);
    }
}

TEST(UpdateEvent, IsManualResetAndReadableWhileSet) {
    ManualResetEvent event;
    ASSERT_GE(event.fd(), 0);
    EXPECT_FALSE(event.isSet());
    EXPECT_FALSE(event.waitFor(std::chrono::milliseconds(0)));
    event.set();
    event.set();
    EXPECT_TRUE(event.isSet());
    EXPECT_TRUE(event.isSet()); // waiting does not clear it
    pollfd p{event.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
    event.reset();
    EXPECT_FALSE(event.isSet());
    event.reset(); // resetting a clear event is harmless
    EXPECT_FALSE(event.isSet());

    std::thread setter([&] { event.set(); });
    EXPECT_TRUE(event.waitFor(std::chrono::hours(1)));
    setter.join();
}

class UpdateLoop : public Updater {
protected:
    void SetUp() override {
        Updater::SetUp();
        Settings machine;
        machine.server = server();
        ASSERT_TRUE(saveSettings(machine, SettingsScope::Machine));
    }
    UpdaterConfig config(std::chrono::milliseconds firstWait, std::chrono::milliseconds period) const {
        return UpdaterConfig{firstWait, period, std::chrono::minutes(1), files};
    }
    ManualResetEvent restart;
    ManualResetEvent stop;
};

// The detached updater keeps its events for as long as it runs, whatever its starter does with them.
TEST_F(UpdateLoop, TheDetachedUpdaterHoldsItsEventsUntilItEnds) {
    auto restart = std::make_shared<ManualResetEvent>();
    auto stop = std::make_shared<ManualResetEvent>();
    const std::weak_ptr<ManualResetEvent> restartHeld = restart, stopHeld = stop;
    startUpdater(std::move(restart), stop, config(std::chrono::hours(1), std::chrono::hours(6)));
    stop->set();
    stop.reset();
    EXPECT_TRUE(
        eventually([&] { return restartHeld.expired() && stopHeld.expired(); }, std::chrono::seconds(30)));
}

TEST_F(UpdateLoop, AVerifiedDownloadSignalsTheRestartAndEndsTheLoop) {
    const std::string good = newProgram();
    announce(R"({"sha256":")" + digestOf(good) + R"("})");
    serve(good);
    runUpdateLoop({restart, stop}, config(std::chrono::milliseconds(0), std::chrono::hours(6)));
    EXPECT_TRUE(restart.isSet());
    EXPECT_EQ(https.hits("/api/host-version"), 1);
    EXPECT_EQ(readFile(files.newProgram()), good);
    const std::string log = readFile(updateLogPath());
    EXPECT_NE(log.find("), downloading\r\ndownloaded and verified\r\n"), std::string::npos) << log;

    std::string result;
    EXPECT_TRUE(swapInUpdate(result, files));
    EXPECT_EQ(readFile(files.program), good);
}

TEST_F(UpdateLoop, ChecksUntilStoppedAndLogsEachCheck) {
    announce(R"({"sha256":")" + digestOf(runningProgram) + R"("})");
    std::thread loop([&] {
        runUpdateLoop({restart, stop}, config(std::chrono::milliseconds(0), std::chrono::milliseconds(1)));
    });
    // The third request means the second check has ended and been logged.
    while (https.hits("/api/host-version") < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.set();
    loop.join();
    EXPECT_FALSE(restart.isSet());
    const std::string log = readFile(updateLogPath());
    const std::string entry = " up to date (" + digestOf(runningProgram).substr(0, 12) + ")\r\n";
    std::size_t count = 0;
    for (std::size_t at = log.find(entry); at != std::string::npos; at = log.find(entry, at + 1))
        ++count;
    EXPECT_GE(count, 2u) << log;
}

TEST_F(UpdateLoop, AStopBeforeTheFirstWaitEndsWithoutACheck) {
    stop.set();
    runUpdateLoop({restart, stop}, config(std::chrono::hours(1), std::chrono::hours(6)));
    EXPECT_EQ(https.hits("/api/host-version"), 0);
    EXPECT_FALSE(exists(updateLogPath()));
}

// The console mode, run as the real program from a folder of its own.
TEST_F(Updater, CheckUpdatePrintsTheResultAndExitsWithTwoUnlessVerified) {
    const std::string program = home.path("opt/tovrex");
    std::filesystem::remove(program);
    ASSERT_EQ(link(apptest::binaryPath().c_str(), program.c_str()), 0) << strerror(errno);
    const std::string own = sha256OfFile(program);
    ASSERT_EQ(own.size(), 64u);

    announce(R"({"sha256":")" + own + R"("})");
    auto r = apptest::runProgram({"--check-update", "--server", server()}, {}, program);
    EXPECT_EQ(r.out, "up to date (" + own.substr(0, 12) + ")\n");
    EXPECT_EQ(r.status, 2);

    const std::string good = newProgram();
    announce(R"({"sha256":")" + digestOf(good) + R"("})");
    serve(good);
    r = apptest::runProgram({"--check-update", "--server", server()}, {}, program);
    EXPECT_EQ(r.out, "new version " + digestOf(good).substr(0, 12) + " (running " + own.substr(0, 12) +
                         "), downloading\ndownloaded and verified\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(home.path("opt/tovrex.new")), good);

    r = apptest::runProgram({"--check-update", "--server", "ws://127.0.0.1:1"}, {}, program);
    EXPECT_EQ(r.out, "version check: refused, updates are fetched only over https\n");
    EXPECT_EQ(r.status, 2);
}

} // namespace
