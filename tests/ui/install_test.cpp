// The install form's logic in the host, with real settings files in a private root: what the form
// shows, what its install button checks, the failures of the install, and the worker's hand-over.
#include "platform/platform.h"
#include "platform/temp_env.h"
#include "service/service.h"
#include "ui/install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

namespace {

using nlohmann::json;

constexpr const char* joinText = "在網頁登入帳號後，按「＋ 加入新電腦」取得 6 位數配對碼（10 分鐘內有效）。";

Settings enrolledOn(const std::string& server, const std::string& name, bool askConsent = false) {
    Settings s;
    s.server = server;
    s.id = "123456789";
    s.token = "token-" + name;
    s.name = name;
    s.askConsent = askConsent;
    return s;
}

// A machine-wide file that holds only the consent switch.
Settings askingFirst() {
    Settings s;
    s.askConsent = true;
    return s;
}

class InstallLogic : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the machine-wide settings are root's";
    }
    TempEnv env;
};

TEST_F(InstallLogic, TheFormShowsTheEnrolmentItWouldKeep) {
    struct Case {
        const char* label;
        std::optional<Settings> machine, user;
        std::string guiServer;
        std::string server, explanation, name, guiServerAfter;
        bool nameEnabled, askConsent, focusInstall;
    } cases[] = {
        {"nothing saved",
         {},
         {},
         "wss://a.test",
         "a.test",
         joinText,
         computerName(),
         "wss://a.test",
         true,
         false,
         false},
        {"enrolled machine-wide on this server",
         enrolledOn("wss://a.test", "office", true),
         {},
         "wss://a.test",
         "a.test",
         "這台電腦已經加入帳號（名稱「office」，ID 123 456 789）。配對碼可以留空，沿用原本的設定。",
         "office",
         "wss://a.test",
         false,
         true,
         true},
        {"enrolled on another server: a code is needed",
         enrolledOn("wss://a.test", "office"),
         {},
         "ws://b.test",
         "ws://b.test",
         joinText,
         "office",
         "ws://b.test",
         true,
         false,
         true},
        {"no server given: the enrolment's",
         {},
         enrolledOn("wss://u.test", "laptop"),
         "",
         "u.test",
         "這台電腦已經加入帳號（名稱「laptop」，ID 123 456 789）。配對碼可以留空，沿用原本的設定。",
         "laptop",
         "wss://u.test",
         false,
         false,
         true},
        {"the switch is the machine's even when the enrolment is the user's", askingFirst(),
         enrolledOn("wss://u.test", "laptop", false), "wss://x.test", "x.test", joinText, "laptop",
         "wss://x.test", true, true, true},
        {"the machine's enrolment comes first", enrolledOn("wss://a.test", "office"),
         enrolledOn("wss://a.test", "laptop"), "wss://a.test", "a.test",
         "這台電腦已經加入帳號（名稱「office」，ID 123 456 789）。配對碼可以留空，沿用原本的設定。", "office",
         "wss://a.test", false, false, true},
    };
    for (const Case& c : cases) {
        deleteSettingsFile(SettingsScope::Machine);
        deleteSettingsFile(SettingsScope::User);
        if (c.machine) {
            ASSERT_TRUE(saveSettings(*c.machine, SettingsScope::Machine)) << c.label;
        }
        if (c.user) {
            ASSERT_TRUE(saveSettings(*c.user, SettingsScope::User)) << c.label;
        }
        InstallContext context;
        context.guiServer = c.guiServer;
        const InstallForm form = fillInstallForm(context);
        EXPECT_EQ(form.server, c.server) << c.label;
        EXPECT_EQ(form.explanation, c.explanation) << c.label;
        EXPECT_EQ(form.name, c.name) << c.label;
        EXPECT_EQ(form.nameEnabled, c.nameEnabled) << c.label;
        EXPECT_EQ(form.askConsent, c.askConsent) << c.label;
        EXPECT_EQ(form.focusInstall, c.focusInstall) << c.label;
        EXPECT_EQ(context.guiServer, c.guiServerAfter) << c.label;
    }
}

TEST_F(InstallLogic, TheInstallButtonChecksTheFormFirst) {
    InstallContext enrolled;
    enrolled.guiServer = "wss://a.test";
    enrolled.guiSettings = enrolledOn("wss://a.test", "office");
    const InstallContext fresh;
    std::string longName;
    for (int i = 0; i < 30; ++i)
        longName += "電x";
    struct Case {
        const char* label;
        const InstallContext& context;
        InstallFields fields;
        std::string message; // empty: a request
        bool focusCode;
        InstallRequest request;
    } cases[] = {
        {"empty server", fresh, {"", "123456", "pc", false}, "請輸入伺服器網址。", false, {}},
        {"only blanks", fresh, {" \t ", "123456", "pc", false}, "請輸入伺服器網址。", false, {}},
        {"no code", fresh, {"a.test", "", "pc", false}, "請輸入網頁上顯示的 6 位數配對碼。", true, {}},
        {"five digits",
         fresh,
         {"a.test", "12345", "pc", false},
         "請輸入網頁上顯示的 6 位數配對碼。",
         true,
         {}},
        {"only the digits count",
         fresh,
         {"a.test", "12a45-6", "pc", false},
         "請輸入網頁上顯示的 6 位數配對碼。",
         true,
         {}},
        {"the field holds six characters",
         fresh,
         {"a.test", "1234567", "pc", false},
         "",
         false,
         {"wss://a.test", "123456", "pc", false, false}},
        {"and sixty of the name",
         fresh,
         {"a.test", "123456", longName + "名", false},
         "",
         false,
         {"wss://a.test", "123456", longName, false, false}},
        {"blanks around the fields",
         fresh,
         {" a.test\t", "123456", " pc ", true},
         "",
         false,
         {"wss://a.test", "123456", "pc", true, false}},
        {"a ws server keeps its scheme",
         fresh,
         {"ws://a.test", "123456", "pc", false},
         "",
         false,
         {"ws://a.test", "123456", "pc", false, false}},
        {"no name: the computer's",
         fresh,
         {"a.test", "654321", "  ", true},
         "",
         false,
         {"wss://a.test", "654321", computerName(), true, false}},
        {"the enrolment is kept",
         enrolled,
         {"a.test", "", "office", true},
         "",
         false,
         {"wss://a.test", "", "office", true, true}},
        {"a new code replaces it",
         enrolled,
         {"a.test", "111111", "office", false},
         "",
         false,
         {"wss://a.test", "111111", "office", false, false}},
        {"another server needs a code",
         enrolled,
         {"b.test", "", "office", false},
         "請輸入網頁上顯示的 6 位數配對碼。",
         true,
         {}},
    };
    for (const Case& c : cases) {
        const InstallCheck check = checkInstallForm(c.context, c.fields);
        EXPECT_EQ(check.message, c.message) << c.label;
        EXPECT_EQ(check.focusCode, c.focusCode) << c.label;
        EXPECT_EQ(check.request.has_value(), c.message.empty()) << c.label;
        if (!check.request) continue;
        EXPECT_EQ(check.request->server, c.request.server) << c.label;
        EXPECT_EQ(check.request->code, c.request.code) << c.label;
        EXPECT_EQ(check.request->name, c.request.name) << c.label;
        EXPECT_EQ(check.request->askConsent, c.request.askConsent) << c.label;
        EXPECT_EQ(check.request->keepEnrolment, c.request.keepEnrolment) << c.label;
    }
    // A full-width digit is no digit: five are left.
    EXPECT_FALSE(checkInstallForm(fresh, {"a.test", "１23456", "pc", false}).request);
}

TEST_F(InstallLogic, AFailedPairingSavesAndInstallsNothing) {
    const std::string incomplete = "配對失敗：伺服器的回覆不完整（缺少裝置 ID 或權杖）";
    struct Case {
        const char* label;
        json reply; // a string "throw" makes the exchange throw
        std::string text;
    } cases[] = {
        {"refused",
         {{"type", "enroll-failed"}, {"message", "配對碼錯誤或已過期"}},
         "配對失敗：配對碼錯誤或已過期"},
        {"refused without a word", {{"type", "enroll-failed"}}, "配對失敗：unknown error"},
        {"not an object", json::array({"enrolled"}), "配對失敗：unknown error"},
        {"a type of another type", {{"type", 5}}, "配對失敗：unknown error"},
        {"a message of another type",
         {{"type", "enroll-failed"}, {"message", {1}}},
         "配對失敗：unknown error"},
        {"an id of another type",
         {{"type", "enrolled"}, {"id", 7}, {"token", "t"}},
         "配對失敗：unknown error"},
        {"a name of another type",
         {{"type", "enrolled"}, {"id", "1"}, {"token", "t"}, {"name", nullptr}},
         "配對失敗：unknown error"},
        {"no token", {{"type", "enrolled"}, {"id", "1"}}, incomplete},
        {"the exchange throws", "throw", "配對失敗：unknown error"},
    };
    const InstallRequest request{"wss://a.test", "123456", "pc", true, false};
    for (const Case& c : cases) {
        std::string askedServer;
        json asked;
        auto enroll = [&](const std::string& server, const json& message) -> json {
            askedServer = server;
            asked = message;
            if (c.reply == "throw") throw std::runtime_error("no socket");
            return c.reply;
        };
        const InstallOutcome outcome = runInstall(request, Settings{}, enroll);
        EXPECT_FALSE(outcome.ok) << c.label;
        EXPECT_EQ(outcome.text, c.text) << c.label;
        EXPECT_EQ(askedServer, "wss://a.test") << c.label;
        EXPECT_EQ(asked, json({{"type", "enroll"}, {"code", "123456"}, {"name", "pc"}})) << c.label;
        EXPECT_FALSE(std::filesystem::exists(settingsPath(SettingsScope::Machine))) << c.label;
        EXPECT_FALSE(isServiceInstalled()) << c.label;
    }
}

TEST_F(InstallLogic, SettingsThatCannotBeSavedInstallNothing) {
    // The machine data folder's place is taken by a file.
    TempEnv::writeFile(machineDataDir(), "not a folder");
    auto enroll = [](const std::string&, const json&) -> json {
        return {{"type", "enrolled"}, {"id", "1"}, {"token", "t"}, {"name", "pc"}};
    };
    const InstallOutcome outcome =
        runInstall({"wss://a.test", "123456", "pc", false, false}, Settings{}, enroll);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, "無法儲存設定。");
    EXPECT_FALSE(isServiceInstalled());
}

// The service cannot be installed (its program folder's place is taken by a file): the settings are
// saved machine-wide all the same, and the result line says why.
TEST_F(InstallLogic, AServiceThatCannotBeInstalledLeavesTheSettingsSaved) {
    TempEnv::writeFile(std::filesystem::path(installTargetPath()).parent_path(), "not a folder");
    const Settings kept = enrolledOn("wss://a.test", "office");
    const InstallOutcome outcome = runInstall({"wss://a.test", "", "office", true, true}, kept, nullptr);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text.rfind("安裝服務失敗：copy tovrex.exe to Program Files", 0), 0u) << outcome.text;
    EXPECT_FALSE(isServiceInstalled());
    Settings saved;
    ASSERT_TRUE(loadSettings(saved, SettingsScope::Machine));
    EXPECT_EQ(saved.token, kept.token);
    EXPECT_TRUE(saved.askConsent);
}

// The window thread gets the outcome as a value of its own, once, and only when the work is done.
TEST_F(InstallLogic, TheWorkersOutcomeIsHandedOverOnceWhenDone) {
    std::promise<json> reply;
    std::shared_future<json> answer = reply.get_future().share();
    InstallWorker worker;
    ASSERT_TRUE(worker.start({"wss://a.test", "123456", "pc", false, false}, Settings{},
                             [answer](const std::string&, const json&) { return answer.get(); }));
    EXPECT_TRUE(worker.running());
    EXPECT_FALSE(worker.take());
    // One worker at a time.
    EXPECT_FALSE(worker.start({}, Settings{}, nullptr));
    reply.set_value({{"type", "enroll-failed"}, {"message", "配對碼錯誤"}});
    worker.wait();
    std::optional<InstallOutcome> outcome = worker.take();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->text, "配對失敗：配對碼錯誤");
    EXPECT_FALSE(worker.take());
    EXPECT_FALSE(worker.running());

    // A second run leaves the first outcome as it was.
    ASSERT_TRUE(worker.start({"wss://a.test", "123456", "pc", false, false}, Settings{},
                             [](const std::string&, const json&) -> json {
                                 return {{"type", "enroll-failed"}};
                             }));
    worker.wait();
    EXPECT_EQ(outcome->text, "配對失敗：配對碼錯誤");
    EXPECT_EQ(worker.take()->text, "配對失敗：unknown error");
}

} // namespace
