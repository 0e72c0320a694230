// The driver installation against a local https server: what is fetched, checked, written and run.
#include <gtest/gtest.h>

#include "platform/http_test_server.h"
#include "platform/platform.h"
#include "platform/temp_env.h"
#include "service/service.h"
#include "support/log_recorder.h"
#include "support/test_certs.h"
#include "support/xvfb.h"
#include "vdisplay/internal.h"
#include "vdisplay/reports.h"
#include "vdisplay/vdisplay.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

using namespace std::chrono_literals;
using namespace vdisplay;

namespace {

std::string digestOf(const std::string& bytes) {
    return sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Waits until the file exists (or not), for what a child does on its own time.
bool waitForFile(const std::string& path, bool exists, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::filesystem::exists(path) != exists) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The service's context (root) with an https server that trusts our test CA, and a device that
// appears once the installer made its mark.
class DriverInstall : public ::testing::Test {
public: // the cases below arrange through it
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the driver is installed by the service, which runs as root";
        for (const char* proxy :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            env.set(proxy, std::nullopt);
        env.set("TOVREX_SERVICE_CONTEXT", "1");
        TempEnv::writeFile(env.path("root/etc/ssl/certs/ca-certificates.crt"),
                           TempEnv::readFile(testsupport::testCerts().caPem));
        setDeviceFinder(
            [this] { return std::filesystem::exists(mark) ? std::string(":99") : std::string(); });
        settings().lookups = 3;
        settings().lookupInterval = 10ms;
    }
    void TearDown() override { setDeviceFinder(nullptr); }

    InstallSettings& settings() { return installSettings(); }

    // Serves the installer script and pins its digest.
    void serve(const std::string& script) {
        server.reply(path, {200, script, "", 0});
        settings().url = server.url(path);
        settings().sha256 = digestOf(script);
    }

    std::string installerPath() const { return machineDataDir() + "/" + installerName; }

    TempEnv env;
    HttpTestServer server{testsupport::testCerts().serverPem, testsupport::testCerts().serverKey};
    const std::string path = std::string("/vdd/") + installerName;
    const std::string mark = env.path("installed");
    testsupport::LogRecorder log;
};

} // namespace

TEST_F(DriverInstall, TheCheckedInstallerRunsSilentlyAndTheDeviceIsFound) {
    serve("#!/bin/sh\necho \"$@\" > " + mark + "\nexit 0\n");
    std::string error;
    ASSERT_TRUE(installDriver(error)) << error;
    EXPECT_EQ(TempEnv::readFile(mark), "/S\n");
    EXPECT_TRUE(log.contains("[vdisplay] downloading " + settings().url));
    EXPECT_TRUE(log.contains("[vdisplay] installing the driver (silent)"));
    EXPECT_TRUE(log.contains("[vdisplay] installer exit code 0"));
    EXPECT_TRUE(log.contains("[vdisplay] driver installed"));
    EXPECT_FALSE(std::filesystem::exists(installerPath()));
    struct stat folder {};
    ASSERT_EQ(stat(machineDataDir().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(DriverInstall, RefusedBeforeAnythingRuns) {
    struct Case {
        const char* what;
        std::function<void(DriverInstall&)> arrange;
        std::string error;
    };
    const std::string script = "#!/bin/sh\ntouch " + mark + "\n";
    const std::vector<Case> cases{
        {"another digest", [](DriverInstall& t) { t.settings().sha256 = digestOf("something else"); },
         "虛擬螢幕驅動檔案雜湊不符，已拒絕安裝"},
        {"upper-case digest",
         [](DriverInstall& t) {
             for (char& c : t.settings().sha256)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         "虛擬螢幕驅動檔案雜湊不符，已拒絕安裝"},
        {"no digest", [](DriverInstall& t) { t.settings().sha256.clear(); },
         "虛擬螢幕驅動檔案雜湊不符，已拒絕安裝"},
        {"over the size cap", [&](DriverInstall& t) { t.settings().sizeCap = script.size() - 1; },
         "下載虛擬螢幕驅動失敗：response too large"},
        {"not found", [](DriverInstall& t) { t.settings().url = t.server.url("/vdd/missing.exe"); },
         "下載虛擬螢幕驅動失敗：HTTP 404"},
        {"plain http",
         [](DriverInstall& t) { t.settings().url = "http://127.0.0.1:1/vdd/parsec-vdd-0.41.0.0.exe"; },
         "下載虛擬螢幕驅動失敗：bad URL http://127.0.0.1:1/vdd/parsec-vdd-0.41.0.0.exe"},
        {"no address", [](DriverInstall& t) { t.settings().url.clear(); }, "下載虛擬螢幕驅動失敗：bad URL "},
        {"a link where the installer goes",
         [](DriverInstall& t) {
             std::filesystem::create_directories(machineDataDir());
             std::filesystem::create_symlink(t.env.path("elsewhere"), t.installerPath());
         },
         "無法寫入驅動安裝檔"},
        {"a machine folder others may write",
         [](DriverInstall&) {
             std::filesystem::create_directories(machineDataDir());
             chmod(machineDataDir().c_str(), 0777);
         },
         "無法寫入驅動安裝檔"},
        {"not the service", [](DriverInstall& t) { t.env.set("TOVREX_SERVICE_CONTEXT", std::nullopt); },
         "虛擬螢幕驅動尚未安裝（需要以服務模式安裝 tovrex）"},
    };
    for (const Case& c : cases) {
        serve(script);
        settings().sizeCap = 8 * 1024 * 1024;
        std::error_code ignored;
        std::filesystem::remove_all(machineDataDir(), ignored);
        env.set("TOVREX_SERVICE_CONTEXT", "1");
        c.arrange(*this);
        std::string error;
        EXPECT_FALSE(installDriver(error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_FALSE(std::filesystem::exists(mark)) << c.what;
        EXPECT_FALSE(std::filesystem::exists(env.path("elsewhere"))) << c.what;
    }
}

TEST_F(DriverInstall, AnInstallerThatFindsNoDeviceReportsItsExitCode) {
    serve("#!/bin/sh\nexit 3\n");
    std::string error;
    EXPECT_FALSE(installDriver(error));
    EXPECT_EQ(error, "驅動安裝後找不到虛擬顯示卡（安裝程式回傳 3）");
    EXPECT_TRUE(log.contains("[vdisplay] installer exit code 3"));
    EXPECT_FALSE(std::filesystem::exists(installerPath()));
}

TEST_F(DriverInstall, AnInstallerPastItsTimeIsLeftRunning) {
    const std::string pidFile = env.path("installer.pid");
    serve("#!/bin/sh\necho $$ > " + pidFile + ".tmp\nmv " + pidFile + ".tmp " + pidFile +
          "\nexec sleep 600\n");
    settings().installerTimeout = 200ms;
    std::string error;
    EXPECT_FALSE(installDriver(error));
    EXPECT_EQ(error, "驅動安裝逾時");
    ASSERT_TRUE(waitForFile(pidFile, true));
    const pid_t pid = std::stoi(TempEnv::readFile(pidFile));
    EXPECT_EQ(kill(pid, 0), 0) << "the installer was stopped";
    EXPECT_TRUE(std::filesystem::exists(installerPath()));
    kill(pid, SIGKILL);
    // Its file goes once it has ended.
    EXPECT_TRUE(waitForFile(installerPath(), false));
}

TEST_F(DriverInstall, WithoutRandrARequestInstallsAndThenReportsTheFailedAdd) {
    testsupport::Xvfb xvfb("640x480x24", {"-extension", "RANDR"});
    serve("#!/bin/sh\ntouch " + mark + "\n");
    testsupport::Reports reports;
    requestVirtualDisplay(reports.callback());
    const auto got = reports.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, "installing");
    EXPECT_EQ(got[0].second, "正在安裝虛擬螢幕驅動（第一次使用，約 10-30 秒）…");
    // The installer ran, but this display still cannot take our monitors.
    EXPECT_EQ(got[1], std::make_pair(std::string("failed"), std::string("無法加上虛擬螢幕（錯誤 2）")));
    EXPECT_TRUE(log.contains("[vdisplay] driver installed"));
    EXPECT_TRUE(log.contains("[vdisplay] 無法加上虛擬螢幕（錯誤 2）"));
    EXPECT_FALSE(isVirtualDisplayAdded());
}
