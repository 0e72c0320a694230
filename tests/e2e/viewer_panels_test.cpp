// The viewer page's panels used as a person uses them: headless Chromium clicks, types, picks and drops
// files, through the browser rig; the host's connect loop in this process as root for a real
// unprivileged console user, inside a private network namespace.
#include "e2e/browser_host.h"
#include "tools/chat/chat.h"
#include "tools/files/file_fixture.h"

using namespace filetest;

namespace {

std::string someBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
    return bytes;
}

const std::string ownerName = "panel-owner";
const std::string ownerSecret = "s3cret-of-this-run";

class BrowserPanels : public ConsoleUserFolders {
protected:
    void SetUp() override {
        if (!std::getenv("TOVREX_IN_NETNS")) GTEST_SKIP() << "browser tests run inside tests/e2e/netns-run";
        ConsoleUserFolders::SetUp();
        if (!ready()) return;
        std::vector<std::string> rigArgs;
        if (withOwnerSecret()) {
            const std::string file = base + "/owner-secret";
            std::ofstream(file) << ownerSecret << "\n";
            rigArgs = {"--owner", ownerName, "--owner-secret-file", file};
        }
        ASSERT_TRUE(browser.start("512340990", rigArgs));
    }
    void TearDown() override {
        browser.stop();
        ConsoleUserFolders::TearDown();
    }
    virtual bool withOwnerSecret() const { return false; }

    // A page joined as the account's owner (the rig's join carries the owner's flags) or with the
    // password only.
    int openViewer(bool owner) {
        const int page = browser.openViewer(owner);
        EXPECT_GE(page, 0);
        return page;
    }

    json act(int page, json action) { return browser.rig->act(page, std::move(action)); }
    void click(int page, const std::string& selector) { act(page, {{"do", "click"}, {"selector", selector}}); }
    void type(int page, const std::string& selector, const std::string& text) {
        act(page, {{"do", "fill"}, {"selector", selector}, {"text", text}});
    }
    std::string text(int page, const std::string& selector) {
        const json got =
            browser.eval(page, "(document.querySelector(" + json(selector).dump() + ") || {}).textContent || ''");
        return got.is_string() ? got.get<std::string>() : std::string();
    }
    // Waits until the element's text holds wanted; the text it has then.
    std::string waitForText(int page, const std::string& selector, const std::string& wanted) {
        std::string now;
        e2e::waitUntil(
            [&] {
                now = text(page, selector);
                return now.find(wanted) != std::string::npos;
            },
            30s);
        return now;
    }
    // Clicks the folder browser's entry for path once it is listed.
    void clickEntry(int page, const std::string& path) {
        const std::string selector = "#fileEntries div[data-path=" + json(path).dump() + "]";
        ASSERT_TRUE(e2e::waitUntil(
            [&] { return browser.eval(page, "!!document.querySelector(" + json(selector).dump() + ")") == json(true); },
            30s))
            << path << " not listed: " << text(page, "#fileEntries");
        click(page, selector);
    }

    e2e::BrowserHost browser;
};

class BrowserPanelsWithSecret : public BrowserPanels {
protected:
    bool withOwnerSecret() const override { return true; }
};

} // namespace

TEST_F(BrowserPanels, ChatGoesBothWays) {
    const int page = openViewer(true);
    type(page, "#chatText", "來自網頁的一行");
    click(page, "#chatSend");
    EXPECT_TRUE(e2e::waitUntil(
        [] { return readFile(chatHistoryPath()).find("來自網頁的一行") != std::string::npos; }, 20s))
        << readFile(chatHistoryPath());
    EXPECT_EQ(text(page, "#chatText"), "");
    EXPECT_NE(text(page, "#chatLog").find("來自網頁的一行"), std::string::npos);

    sendHostChat(u"這台電腦的回覆");
    EXPECT_NE(waitForText(page, "#chatLog", "這台電腦的回覆").find("這台電腦的回覆"), std::string::npos);
}

TEST_F(BrowserPanels, TheOwnerUploadsBrowsesAndDownloads) {
    const int page = openViewer(true);
    const std::string picked = someBytes(300000);
    act(page, {{"do", "pick"}, {"selector", "#filePick"}, {"files", {{{"name", "picked.bin"}, {"base64", e2e::base64(picked)}}}}});
    std::string shown = waitForText(page, "#fileTransfers", "stored as " + uploads + "/picked.bin");
    ASSERT_NE(shown.find("stored as " + uploads + "/picked.bin"), std::string::npos) << shown;
    EXPECT_EQ(sha256Hex(readFile(uploads + "/picked.bin")), sha256Hex(picked));
    EXPECT_EQ(browser.eval(page, "document.querySelector('#fileTransfers progress').value"), json(1));

    act(page, {{"do", "drop"}, {"selector", "#fileDrop"}, {"files", {{{"name", "dropped.txt"}, {"base64", e2e::base64("dropped")}}}}});
    shown = waitForText(page, "#fileTransfers", "stored as " + uploads + "/dropped.txt");
    EXPECT_EQ(readFile(uploads + "/dropped.txt"), "dropped") << shown;

    // The starting points, the desktop, the upload folder, and the file saved from there.
    click(page, "#fileStart");
    EXPECT_NE(waitForText(page, "#fileEntries", "desktop: " + desktop).find(desktop), std::string::npos);
    clickEntry(page, desktop);
    clickEntry(page, desktop + "/" + uploadFolderName);
    clickEntry(page, uploads + "/picked.bin");
    shown = waitForText(page, "#fileTransfers", "save picked.bin");
    EXPECT_NE(shown.find("300000 bytes, SHA-256 " + sha256Hex(picked)), std::string::npos) << shown;
    const json saved = act(page, {{"do", "download"}, {"selector", "#fileTransfers a.save"}});
    EXPECT_EQ(saved["name"], "picked.bin");
    EXPECT_EQ(saved["sha256"], sha256Hex(picked)) << "the browser saved the host's bytes";

    // A folder that is not there: the host's own text.
    type(page, "#fileDir", "/no/such/folder");
    act(page, {{"do", "pick"}, {"selector", "#filePick"}, {"files", {{{"name", "x.txt"}, {"base64", e2e::base64("x")}}}}});
    EXPECT_NE(waitForText(page, "#fileTransfers", "目的資料夾不存在").find("目的資料夾不存在"), std::string::npos);
}

TEST_F(BrowserPanels, TheTerminalRunsACommandAndShowsItsOutput) {
    const int page = openViewer(true);
    // A host run as root from a console opens only the administrator mode; the page says why.
    click(page, "#termOpen");
    const std::string refusal =
        "tovrex 目前以系統管理員權限執行，無法開一般權限的終端機；請改選「系統管理員」模式，或以一般方式執行 tovrex";
    EXPECT_NE(waitForText(page, "#termOut", refusal).find(refusal), std::string::npos);

    act(page, {{"do", "select"}, {"selector", "#termMode"}, {"text", "admin"}});
    click(page, "#termOpen");
    ASSERT_NE(waitForText(page, "#termOut", "[opened").find("[opened"), std::string::npos) << text(page, "#termOut");
    type(page, "#termCmd", "echo panel-$((6*7))");
    act(page, {{"do", "press"}, {"selector", "#termCmd"}, {"text", "Enter"}});
    std::string out = waitForText(page, "#termOut", "[#1 exit 0");
    EXPECT_NE(out.find("\npanel-42\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[#1 exit 0"), std::string::npos) << out;

    type(page, "#termCmd", "sleep 30");
    click(page, "#termRun");
    ASSERT_TRUE(e2e::waitUntil([&] { return text(page, "#termOut").find("> sleep 30") != std::string::npos; }, 10s));
    click(page, "#termKill");
    out = waitForText(page, "#termOut", "[closed: killed]");
    EXPECT_NE(out.find("[#2 exit -1, killed"), std::string::npos) << out;
    EXPECT_EQ(text(page, "#termState"), "closed (killed)");
}

TEST_F(BrowserPanels, ThePageSaysWhyTheConnectionEnded) {
    const int wrong = browser.rig->openPage("id=512340990&password=000000&autojoin=1&answer=0");
    EXPECT_EQ(waitForText(wrong, "#ended", "wrong password"), "connection ended: rejected: wrong password");
    // The server closes the socket after the refusal: the reason stays.
    ASSERT_TRUE(e2e::waitUntil([&] { return browser.eval(wrong, "tovrexStats.state") == json("closed"); }, 10s));
    EXPECT_EQ(text(wrong, "#ended"), "connection ended: rejected: wrong password");
    EXPECT_EQ(text(wrong, "#status"), "disconnected");

    const int page = openViewer(true);
    onChatDisconnect();
    EXPECT_EQ(waitForText(page, "#ended", "bye"), "connection ended: the host ended the session (\"bye\")");
    EXPECT_EQ(browser.eval(page, "document.getElementById('video').srcObject === null"), json(true));
    EXPECT_EQ(browser.eval(page, "[...document.getElementById('relay').getContext('2d')"
                                 ".getImageData(0, 0, 64, 64).data].every((v) => v === 0)"),
              json(true))
        << "the last picture is gone";

    // The server drops the host: the viewers' sockets go with it.
    ASSERT_TRUE(e2e::waitUntil([] { return currentSession() == nullptr; }, 20s)) << "the session did not end";
    const int dropped = openViewer(true);
    ASSERT_TRUE(e2e::waitUntil([&] { return browser.eval(dropped, "tovrexStats.monitors !== null") == json(true); }, 20s));
    browser.rig->post("/control/drop-host", {{"clean", false}});
    EXPECT_EQ(waitForText(dropped, "#ended", "host gone"),
              "connection ended: the server closed the connection (4001: host gone)");
}

TEST_F(BrowserPanelsWithSecret, OnlyAViewerWithTheRunsSecretGetsTheOwnersFlags) {
    // Flags the rig is told to add, and flags the page claims itself, count for nothing.
    browser.rig->post("/control/config", {{"join", {{"authorized", true}, {"user", "owner"}}}});
    const int plain = browser.rig->openPage("id=512340990&password=654321&autojoin=1&answer=0");
    ASSERT_TRUE(e2e::waitUntil([] { return currentSession() != nullptr; }, 20s));
    EXPECT_EQ(currentSession()->user, "");
    click(plain, "#fileStart");
    EXPECT_NE(waitForText(plain, "#filePath", "臨時連線").find("臨時連線只能傳檔案給對方；瀏覽與下載需要登入帳號"),
              std::string::npos);
    const auto first = currentSession();
    browser.eval(plain, "tovrexLeave()");

    // A join of its own that claims the flags.
    const int raw = browser.rig->openPage("answer=0");
    browser.eval(raw, "new Promise((done) => { const s = new WebSocket(`ws://${location.host}/viewer`);"
                      " s.onopen = () => { s.send(JSON.stringify({type: 'join', id: '512340990', password: '654321',"
                      " authorized: true, user: 'owner'})); setTimeout(done, 500); }; })");
    ASSERT_TRUE(e2e::waitUntil([&] { return currentSession() && currentSession() != first; }, 20s));
    EXPECT_EQ(currentSession()->user, "") << "claimed flags were kept";

    const int wrong = browser.rig->openPage("id=512340990&owner=not-the-secret&autojoin=1&answer=0");
    EXPECT_EQ(waitForText(wrong, "#ended", "secret"), "connection ended: server: wrong owner secret");

    // The secret typed into the form, as the demo prints it.
    const int owner = browser.rig->openPage("id=512340990&answer=0");
    type(owner, "#ownerSecret", ownerSecret);
    click(owner, "#connect");
    ASSERT_TRUE(e2e::waitUntil([] { return currentSession() && currentSession()->user == ownerName; }, 20s));
    click(owner, "#fileStart");
    EXPECT_NE(waitForText(owner, "#fileEntries", "desktop: " + desktop).find(desktop), std::string::npos);
}
