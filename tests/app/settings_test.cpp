#include "app/settings.h"

#include "app_test_util.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

using apptest::readFile;
using apptest::TempHome;
using apptest::writeFile;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { setConfigDir(""); }
    void TearDown() override { setConfigDir(""); }
    TempHome home;
};

Settings knownRecord() {
    Settings s;
    s.server = "wss://example.test";
    s.id = "123456789";
    s.name = "辦公室 PC";
    s.askConsent = true;
    s.allowTerminal = false;
    s.terminalIdleMinutes = 20;
    return s;
}

const char* const knownText = "{\r\n"
                              "  \"allowTerminal\": false,\r\n"
                              "  \"allowTerminalAdmin\": true,\r\n"
                              "  \"askConsent\": true,\r\n"
                              "  \"id\": \"123456789\",\r\n"
                              "  \"name\": \"辦公室 PC\",\r\n"
                              "  \"server\": \"wss://example.test\",\r\n"
                              "  \"terminalIdleMinutes\": 20,\r\n"
                              "  \"token\": \"\"\r\n"
                              "}";

bool sameRecord(const Settings& a, const Settings& b) {
    return a.server == b.server && a.id == b.id && a.name == b.name && a.token == b.token &&
           a.askConsent == b.askConsent && a.allowTerminal == b.allowTerminal &&
           a.allowTerminalAdmin == b.allowTerminalAdmin && a.terminalIdleMinutes == b.terminalIdleMinutes;
}

} // namespace

TEST_F(SettingsTest, PathsOfTheThreeScopes) {
    EXPECT_EQ(settingsPath(SettingsScope::User), home.userSettings());
    EXPECT_EQ(apptest::modeOf(home.path("home/.local/share/vemka")), 0700u);
    EXPECT_EQ(settingsPath(SettingsScope::Machine), home.machineSettings());
    EXPECT_EQ(apptest::modeOf(home.path("root/var/lib/vemka/host")), 0700u);
    // "--config-dir" wins over both and is made with its missing parents.
    setConfigDir(home.path("cfg/a/b"));
    EXPECT_EQ(settingsPath(SettingsScope::Machine), home.path("cfg/a/b/host.json"));
    EXPECT_EQ(settingsPath(SettingsScope::User), home.path("cfg/a/b/host.json"));
    EXPECT_TRUE(hasConfigDir());
    EXPECT_EQ(apptest::modeOf(home.path("cfg/a/b")), 0700u);
}

TEST_F(SettingsTest, SavesTheKnownRecordByteForByte) {
    setConfigDir(home.path("cfg"));
    ASSERT_TRUE(saveSettings(knownRecord(), SettingsScope::User));
    EXPECT_EQ(readFile(home.path("cfg/host.json")), knownText);
    EXPECT_EQ(apptest::modeOf(home.path("cfg/host.json")), 0600u);
    Settings loaded;
    ASSERT_TRUE(loadSettings(loaded, SettingsScope::User));
    EXPECT_TRUE(sameRecord(loaded, knownRecord()));
    // Load and save again: the same bytes, and no temporary file is left behind.
    ASSERT_TRUE(saveSettings(loaded, SettingsScope::User));
    EXPECT_EQ(readFile(home.path("cfg/host.json")), knownText);
    int files = 0;
    for (auto& entry : std::filesystem::directory_iterator(home.path("cfg")))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST_F(SettingsTest, TokenIsProtectedAndRoundTrips) {
    Settings s = knownRecord();
    s.token = "device-token-secret-42";
    ASSERT_TRUE(saveSettings(s, SettingsScope::User));
    const std::string text = readFile(home.userSettings());
    EXPECT_EQ(text.find("device-token-secret-42"), std::string::npos);
    EXPECT_EQ(text.find("\n"), text.find("\r\n") + 1); // CRLF line ends
    EXPECT_EQ(text.back(), '}');
    Settings loaded;
    ASSERT_TRUE(loadSettings(loaded, SettingsScope::User));
    EXPECT_EQ(loaded.token, "device-token-secret-42");
    EXPECT_TRUE(loaded.enrolled());
    // The base64 text of the token is not the token's base64 either.
    EXPECT_EQ(text.find(base64Encode(std::string("device-token-secret-42"))), std::string::npos);
}

TEST_F(SettingsTest, CopiedFolderLoadsWithoutToken) {
    Settings s = knownRecord();
    s.token = "secret";
    ASSERT_TRUE(saveSettings(s, SettingsScope::User));
    // Another account: its own data folder and so its own key; the copied file loads, the token does not.
    const std::string other = home.path("other/.local/share");
    std::filesystem::create_directories(other + "/vemka");
    std::filesystem::copy_file(home.userSettings(), other + "/vemka/host.json");
    home.set("XDG_DATA_HOME", other);
    Settings loaded;
    ASSERT_TRUE(loadSettings(loaded, SettingsScope::User));
    EXPECT_EQ(loaded.id, "123456789");
    EXPECT_TRUE(loaded.token.empty());
    EXPECT_FALSE(loaded.enrolled());
}

TEST_F(SettingsTest, MachineScopeTokenDoesNotOpenPerUser) {
    if (geteuid() != 0) GTEST_SKIP() << "the machine key is root's";
    Settings s = knownRecord();
    s.token = "machine-secret";
    ASSERT_TRUE(saveSettings(s, SettingsScope::Machine));
    Settings loaded;
    ASSERT_TRUE(loadSettings(loaded, SettingsScope::Machine));
    EXPECT_EQ(loaded.token, "machine-secret");
    // The same file read with the per-user scope: the token stays closed.
    setConfigDir(home.path("root/var/lib/vemka/host"));
    Settings user;
    ASSERT_TRUE(loadSettings(user, SettingsScope::User));
    EXPECT_TRUE(user.token.empty());
}

TEST_F(SettingsTest, UnprotectableTokenLeavesTheFileUntouched) {
    setConfigDir(home.path("cfg"));
    ASSERT_TRUE(saveSettings(knownRecord(), SettingsScope::User));
    // No key can be made: the data folder is a file, so there is nowhere for the key to go.
    const std::string blocked = home.path("blocked");
    writeFile(blocked, "not a folder");
    home.set("XDG_DATA_HOME", blocked);
    home.set("HOME", blocked);
    Settings s = knownRecord();
    s.name = "changed";
    s.token = "cannot-protect";
    EXPECT_FALSE(saveSettings(s, SettingsScope::User));
    EXPECT_EQ(readFile(home.path("cfg/host.json")), knownText);
}

TEST_F(SettingsTest, InvalidUtf8IsNotSaved) {
    setConfigDir(home.path("cfg"));
    ASSERT_TRUE(saveSettings(knownRecord(), SettingsScope::User));
    Settings s = knownRecord();
    s.name = "bad \xff name";
    EXPECT_FALSE(saveSettings(s, SettingsScope::User));
    EXPECT_EQ(readFile(home.path("cfg/host.json")), knownText);
}

TEST_F(SettingsTest, SaveFailsWhenTheFolderIsNotWritable) {
    setConfigDir(home.path("cfg"));
    ASSERT_TRUE(saveSettings(knownRecord(), SettingsScope::User));
    // host.json replaced by a non-empty folder: the rename cannot replace it, the save reports it.
    std::filesystem::remove(home.path("cfg/host.json"));
    std::filesystem::create_directories(home.path("cfg/host.json/inside"));
    EXPECT_FALSE(saveSettings(knownRecord(), SettingsScope::User));
    EXPECT_TRUE(std::filesystem::is_directory(home.path("cfg/host.json")));
    int files = 0;
    for (auto& entry : std::filesystem::directory_iterator(home.path("cfg")))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 0);
}

TEST_F(SettingsTest, AnUnreadableFileIsMovedAsideBeforeASave) {
    setConfigDir(home.path("cfg"));
    const std::string file = home.path("cfg/host.json");
    const std::string bad = file + ".bad";
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"a typo", "{\"id\": \"42\", \"token\": \"AAAA\",, }"},
        {"cut short", std::string(knownText).substr(0, 40)},
        {"wrong type", "{\"server\": 5, \"token\": \"AAAA\"}"},
        {"not an object", "[1]"},
        {"empty", ""},
    };
    for (const auto& [label, content] : damaged) {
        writeFile(file, content);
        writeFile(bad, "an older one");
        std::string aside;
        ASSERT_TRUE(saveSettings(knownRecord(), SettingsScope::User, &aside)) << label;
        EXPECT_EQ(aside, bad) << label;
        EXPECT_EQ(readFile(bad), content) << label;
        EXPECT_EQ(readFile(file), knownText) << label;
    }
    // Without a caller that asks where it went, the file is kept all the same.
    writeFile(file, "{");
    ASSERT_TRUE(saveSettings(knownRecord(), SettingsScope::User));
    EXPECT_EQ(readFile(bad), "{");

    // A file that loads, or none at all: nothing is moved.
    for (const bool present : {true, false}) {
        std::filesystem::remove(bad);
        if (!present) std::filesystem::remove(file);
        std::string aside;
        ASSERT_TRUE(saveSettings(knownRecord(), SettingsScope::User, &aside));
        EXPECT_EQ(aside, "");
        EXPECT_FALSE(apptest::exists(bad));
    }
}

TEST_F(SettingsTest, AnUnreadableFileThatCannotBeMovedIsNotWrittenOver) {
    setConfigDir(home.path("cfg"));
    const std::string file = home.path("cfg/host.json");
    writeFile(file, "{\"token\": ");
    // The name beside it is taken by a folder with content: the rename cannot replace it.
    std::filesystem::create_directories(file + ".bad/inside");
    std::string aside;
    EXPECT_FALSE(saveSettings(knownRecord(), SettingsScope::User, &aside));
    EXPECT_EQ(aside, "");
    EXPECT_EQ(readFile(file), "{\"token\": ");
}

TEST_F(SettingsTest, EmptyObjectLoadsDefaults) {
    setConfigDir(home.path("cfg"));
    writeFile(home.path("cfg/host.json"), "{}");
    Settings loaded = knownRecord();
    ASSERT_TRUE(loadSettings(loaded, SettingsScope::User));
    EXPECT_TRUE(sameRecord(loaded, Settings{}));
    ASSERT_TRUE(saveSettings(loaded, SettingsScope::User));
    const std::string text = readFile(home.path("cfg/host.json"));
    for (const char* key : {"allowTerminal\"", "allowTerminalAdmin", "askConsent", "\"id\"", "\"name\"",
                            "\"server\"", "terminalIdleMinutes", "\"token\": \"\""})
        EXPECT_NE(text.find(key), std::string::npos) << key;
}

TEST_F(SettingsTest, BadFileTable) {
    setConfigDir(home.path("cfg"));
    std::string huge = "{\"name\": \"" + std::string(2 * 1024 * 1024, 'x') + "\"}";
    std::string deep(100000, '[');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"corrupt", "{\"server\": \"wss://x\",,}"},
        {"truncated", std::string(knownText).substr(0, 60)},
        {"trailing text", std::string(knownText) + "x"},
        {"array", "[1, 2]"},
        {"string", "\"host\""},
        {"server as number", "{\"server\": 5}"},
        {"askConsent as string", "{\"askConsent\": \"yes\"}"},
        {"allowTerminal as number", "{\"allowTerminal\": 1}"},
        {"id as null", "{\"id\": null}"},
        {"token as object", "{\"token\": {}}"},
        {"minutes as string", "{\"terminalIdleMinutes\": \"15\"}"},
        {"minutes as null", "{\"terminalIdleMinutes\": null}"},
        {"minutes too large", "{\"terminalIdleMinutes\": 1e300}"},
        {"minutes over 32 bits", "{\"terminalIdleMinutes\": 2147483648}"},
        {"minutes below 32 bits", "{\"terminalIdleMinutes\": -2147483649}"},
        {"comment", "{/* c */}"},
        {"invalid utf-8", "{\"name\": \"\xc3\x28\"}"},
        {"huge", huge},
        {"deep", deep},
        // A valid record with one value nested past the limit (the file is level 1): refused whole.
        {"65 levels",
         "{\"server\": \"wss://x\", \"extra\": " + std::string(64, '[') + std::string(64, ']') + "}"},
    };
    for (const auto& [label, content] : cases) {
        writeFile(home.path("cfg/host.json"), content);
        Settings record = knownRecord();
        record.token = "kept";
        EXPECT_FALSE(loadSettings(record, SettingsScope::User)) << label;
        Settings expected = knownRecord();
        expected.token = "kept";
        EXPECT_TRUE(sameRecord(record, expected)) << label;
        EXPECT_EQ(readSettings(record, SettingsScope::User), SettingsLoad::Unreadable) << label;
    }
    std::filesystem::remove(home.path("cfg/host.json"));
    Settings record;
    EXPECT_EQ(readSettings(record, SettingsScope::User), SettingsLoad::Missing);
    std::filesystem::create_directories(home.path("cfg/host.json"));
    EXPECT_EQ(readSettings(record, SettingsScope::User), SettingsLoad::Unreadable);
}

TEST_F(SettingsTest, MinutesConversions) {
    setConfigDir(home.path("cfg"));
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"7.9", 7},
        {"-7.9", -7},
        {"true", 1},
        {"false", 0},
        {"0", 0},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
    };
    for (const auto& [value, expected] : cases) {
        writeFile(home.path("cfg/host.json"), "{\"terminalIdleMinutes\": " + value + ", \"extra\": [1]}");
        Settings record;
        ASSERT_TRUE(loadSettings(record, SettingsScope::User)) << value;
        EXPECT_EQ(record.terminalIdleMinutes, expected) << value;
    }
}

TEST_F(SettingsTest, DamagedTokenLoadsEmpty) {
    setConfigDir(home.path("cfg"));
    for (const char* token : {"!!!not base64!!!", "QUJD", "", "AAAA"}) {
        writeFile(home.path("cfg/host.json"), std::string("{\"id\": \"1\", \"token\": \"") + token + "\"}");
        Settings record;
        ASSERT_TRUE(loadSettings(record, SettingsScope::User)) << token;
        EXPECT_TRUE(record.token.empty()) << token;
    }
}

TEST_F(SettingsTest, DeleteSettings) {
    setConfigDir(home.path("cfg"));
    EXPECT_TRUE(deleteSettingsFile(SettingsScope::User)); // absent: nothing to do
    ASSERT_TRUE(saveSettings(knownRecord(), SettingsScope::User));
    EXPECT_TRUE(deleteSettingsFile(SettingsScope::User));
    EXPECT_FALSE(apptest::exists(home.path("cfg/host.json")));
    std::filesystem::create_directories(home.path("cfg/host.json/inside"));
    EXPECT_FALSE(deleteSettingsFile(SettingsScope::User));
}

TEST(NormalizeServerUrl, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://example.test/", "wss://example.test"},
        {"http://example.test:8080/", "ws://example.test:8080"},
        {"  example.test  ", "wss://example.test"},
        {"wss://example.test/path", "wss://example.test/path"},
        {"ws://example.test", "ws://example.test"},
        {"HTTPS://example.test", "wss://HTTPS://example.test"},
        {"/", ""},
        {"", ""},
        {" / / ", ""},
        {"\texample.test", "wss://\texample.test"},
        {"https://", "wss://https:"}, // the slashes go first
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(normalizeServerUrl(in), out) << "[" << in << "]";
}

// The preset trailer is read from the running program: a copy of this test binary with a trailer
// appended runs only PresetHelper.Print, which prints what it found.
TEST(PresetHelper, Print) {
    if (!std::getenv("APP_TEST_PRINT_PRESET")) GTEST_SKIP() << "helper for PresetTrailer";
    std::printf("[[%s]]\n", readPresetServer().c_str());
}

namespace {

std::string le32(uint32_t n) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return s;
}

// A preset whose second key holds arrays nested `levels` deep inside the object.
std::string nestedPreset(std::size_t levels) {
    return "{\"server\":\"wss://deep\",\"x\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

} // namespace

TEST(PresetTrailer, Table) {
    TempHome home;
    char self[PATH_MAX] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string original = readFile(self);
    const std::string json = "{\"server\": \"wss://preset.test\"}";
    const std::string big = "{\"server\": \"" + std::string(4096 - 14, 'a') + "\"}";
    ASSERT_EQ(big.size(), 4096u);
    struct Case {
        std::string label;
        std::string trailer;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"valid", json + le32(static_cast<uint32_t>(json.size())) + "VEMKACFG", "wss://preset.test"},
        {"length 4096", big + le32(4096) + "VEMKACFG", std::string(4096 - 14, 'a')},
        {"length 4097", "x" + big + le32(4097) + "VEMKACFG", ""},
        {"length 0", le32(0) + "VEMKACFG", ""},
        {"beyond the file", json + le32(0x0FFFFFF0) + "VEMKACFG", ""},
        {"wrong magic", json + le32(static_cast<uint32_t>(json.size())) + "VEMKACFX", ""},
        {"no trailer", "", ""},
        {"bad json", "{\"server\": " + le32(11) + "VEMKACFG", ""},
        {"not an object", std::string("[\"a\"]") + le32(5) + "VEMKACFG", ""},
        {"server not a string", std::string("{\"server\":1}") + le32(12) + "VEMKACFG", ""},
        {"no server", std::string("{\"x\":\"y\"}") + le32(9) + "VEMKACFG", ""},
        {"64 levels", nestedPreset(63) + le32(static_cast<uint32_t>(nestedPreset(63).size())) + "VEMKACFG",
         "wss://deep"},
        {"65 levels", nestedPreset(64) + le32(static_cast<uint32_t>(nestedPreset(64).size())) + "VEMKACFG",
         ""},
        {"not normalised", std::string("{\"server\":\"https://a/\"}") + le32(23) + "VEMKACFG", "https://a/"},
    };
    for (const Case& c : cases) {
        const std::string copy = home.path("copy-test");
        writeFile(copy, original + c.trailer);
        ::chmod(copy.c_str(), 0700);
        ::setenv("APP_TEST_PRINT_PRESET", "1", 1);
        const auto result = apptest::runProgram({"--gtest_filter=PresetHelper.Print"}, "", copy);
        ::unsetenv("APP_TEST_PRINT_PRESET");
        EXPECT_EQ(result.status, 0) << c.label << result.out;
        EXPECT_NE(result.out.find("[[" + c.expected + "]]"), std::string::npos) << c.label << result.out;
        std::filesystem::remove(copy);
    }
}
