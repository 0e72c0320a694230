// The host's side of the chat window: the window process it launches (a stand-in that records what it
// is told and acts on cue), the two sockets, the replay, the restart and the events from the window.
#include "app/settings.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "session/session.h"
#include "support/log_recorder.h"
#include "support/test_user.h"
#include "support/viewer_socket.h"
#include "support/ws_test_server.h"
#include "support/xvfb.h"
#include "tools/chat/chat.h"
#include "ui/ui_protocol.h"
#include "tools/chat/chat_files.h"
#include "tools/chat/window_link.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using chattest::readFile;

// Waits until the condition holds; false when it did not within the limit.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

int connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// What one process of the stand-in saw: its start line and the host's commands.
struct WindowRun {
    std::string start;
    bool connected = false;
    bool closed = false;
    std::vector<json> commands;
};

// The stand-in, or the copy the test account can run when this program runs as that account.
std::string standinProgram() {
    const char* copy = std::getenv("TOVREX_TEST_CHAT_STANDIN");
    return copy && *copy ? copy : CHAT_WINDOW_STANDIN;
}

class ChatWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tovrex-chatwin-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        folder = pattern;
        chmod(folder.c_str(), 0711);
        setenv("TOVREX_ROOT", (folder + "/root").c_str(), 1);
        unsetenv("TOVREX_SERVICE_CONTEXT");
        fs::create_directories(folder + "/settings");
        setConfigDir(folder + "/settings");
        setChatSettingsScope(SettingsScope::User);
        forgetChatHistoryForTests();
        setSessionDelays(2000ms, 50ms);
        setEndSessionHandler([](const std::shared_ptr<Session>& session) { endSessionFromHost(session); });
        setChatWindowTimings({20ms, 20ms, 20s});
        logPath = folder + "/window.log";
        holdPath = folder + "/hold";
        ASSERT_EQ(mkfifo(holdPath.c_str(), 0666), 0);
        chmod(holdPath.c_str(), 0666);
        useConsoleUser("root");
        useWindow(standinProgram(), false);
        socket = testsupport::openViewerSocket(server);
        ASSERT_TRUE(socket->isOpen());
    }
    void TearDown() override {
        closeSession();
        resetChatWindowForTests();
        setEndSessionHandler({});
        if (socket) socket->close();
        forgetChatHistoryForTests();
        unsetenv("TOVREX_ROOT");
        unsetenv("TOVREX_SERVICE_CONTEXT");
        if (HasFailure()) std::fprintf(stderr, "window log:\n%s", readFile(logPath).c_str());
        fs::remove_all(folder);
    }

    void useConsoleUser(const std::string& name, const std::string& display = ":93") {
        fs::create_directories(folder + "/root/run/tovrex");
        std::ofstream(folder + "/root/run/tovrex/console-session")
            << "ID=4\nUSER=" << name << "\nDISPLAY=" << display << "\nXAUTHORITY=\n";
    }

    // The program the host launches: the stand-in with this test's log, held back when asked.
    void useWindow(const std::string& standin, bool hold, const std::string& more = {}) {
        const std::string script = folder + "/window";
        std::ofstream(script, std::ios::trunc) << "#!/bin/sh\nexec " << standin << " --log " << logPath
                                               << (hold ? " --hold " + holdPath : "") << more << " \"$@\"\n";
        chmod(script.c_str(), 0755);
        std::ofstream(logPath, std::ios::app).flush();
        chmod(logPath.c_str(), 0666);
        setChatWindowProgram(script);
    }
    void useProgram(const std::string& shellText) {
        const std::string script = folder + "/window";
        std::ofstream(script, std::ios::trunc) << "#!/bin/sh\n" << shellText << "\n";
        chmod(script.c_str(), 0755);
        setChatWindowProgram(script);
    }
    // Lets a held stand-in connect (it waits for a writer of the FIFO).
    void release() {
        const int fd = open(holdPath.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        close(fd);
    }

    std::vector<WindowRun> runs() const {
        std::vector<WindowRun> out;
        std::istringstream lines(readFile(logPath));
        for (std::string line; std::getline(lines, line);) {
            if (startsWith(line, "start ")) {
                out.push_back({line, false, false, {}});
            } else if (!out.empty() && line == "connected") {
                out.back().connected = true;
            } else if (!out.empty() && line == "closed") {
                out.back().closed = true;
            } else if (!out.empty() && startsWith(line, "cmd ")) {
                out.back().commands.push_back(json::parse(line.substr(4), nullptr, false));
            }
        }
        return out;
    }
    // Waits until run number `run` has received a command that matches.
    bool waitForCommand(std::size_t run, const std::function<bool(const json&)>& match) const {
        return waitUntil([&] {
            const std::vector<WindowRun> all = runs();
            if (all.size() <= run) return false;
            for (const json& command : all[run].commands)
                if (match(command)) return true;
            return false;
        });
    }
    static std::function<bool(const json&)> lineWithText(const std::string& text) {
        return [text](const json& c) { return c.value("cmd", "") == "line" && c.value("text", "") == text; };
    }

    // A viewer admitted the way the host admits one: the chat opens, then the session starts.
    // Unless held, waits until a window is connected, so that what follows reaches it as it comes.
    std::shared_ptr<Session> admit(const std::string& account, const std::string& viewerId = "viewer-7",
                                   bool held = false) {
        closeSession();
        openChat(account);
        auto session = testsupport::startTestSession(socket, viewerId, account);
        attachChatToSession(session);
        EXPECT_TRUE(server.waitForText(3s)) << "the relay start";
        if (!held) {
            EXPECT_TRUE(waitUntil([] { return chatWindowPid() > 0; }));
        }
        return session;
    }
    void say(const std::string& text) { onViewerMessage({{"t", "chat"}, {"text", text}}); }
    // The next message to the viewer of the given type.
    std::optional<json> nextToViewer(const std::string& t) {
        auto text = server.waitForText(
            [&](const std::string& raw) {
                const json envelope = json::parse(raw, nullptr, false);
                return envelope.is_object() && envelope.value("type", "") == "hmsg" &&
                       envelope["data"].value("t", "") == t;
            },
            10s);
        if (!text) return std::nullopt;
        return json::parse(*text)["data"];
    }

    std::string folder;
    std::string logPath;
    std::string holdPath;
    testsupport::WsTestServer server;
    std::shared_ptr<rtc::WebSocket> socket;
};

TEST_F(ChatWindowTest, ConnectingReplaysTheTitleAClearAndTheSessionsLinesWithoutFlash) {
    // Two earlier records, shown when the session begins.
    std::ofstream(folder + "/settings/chat.json")
        << R"([{"f":"host","t":"早安","ts":1700000000000,"w":""},{"f":"viewer","t":"hi","ts":1700000060000,"w":"owner"}])";
    useWindow(standinProgram(), true);
    const uint32_t launchesBefore = chatWindowLaunches();
    admit("owner", "viewer-7", true);
    // Shown while the window is not connected: dropped as commands, kept as lines.
    say("!send held back");
    addChatSystemNote("收到檔案：a.txt");
    release();
    ASSERT_TRUE(waitForCommand(0, lineWithText("!send held back")));
    ASSERT_TRUE(waitUntil([&] { return runs()[0].commands.size() >= 8; }));

    const std::vector<json> commands = runs()[0].commands;
    ASSERT_EQ(commands.size(), 8u) << json(commands).dump();
    EXPECT_EQ(commands[0], (json{{"cmd", "show"}, {"text", "Palvane - 遠端連線中：owner"}}));
    EXPECT_EQ(commands[1], (json{{"cmd", "clear"}}));
    const struct {
        int kind;
        std::string headStart;
        std::string text;
    } lines[] = {
        {2, "我 ", "早安"},
        {1, "對方 ", "hi"},
        {0, "", "── 以上是之前的訊息 ──"},
        {0, "", ""}, // the session began
        {1, "對方 ", "!send held back"},
        {0, "", ""}, // the system note
    };
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        const json& command = commands[i + 2];
        SCOPED_TRACE(command.dump());
        EXPECT_EQ(command["cmd"], "line");
        EXPECT_EQ(command["kind"], lines[i].kind);
        EXPECT_TRUE(startsWith(command["head"], lines[i].headStart));
        if (!lines[i].text.empty()) {
            EXPECT_EQ(command["text"], lines[i].text);
        }
        EXPECT_FALSE(command.contains("flash"));
    }
    EXPECT_NE(commands[5]["text"].get<std::string>().find("owner 已連線，正在遠端操作這台電腦。"),
              std::string::npos);
    EXPECT_NE(commands[7]["text"].get<std::string>().find(" 收到檔案：a.txt"), std::string::npos);
    EXPECT_EQ(chatWindowLaunches(), launchesBefore + 1);

    // Once connected, lines go as they come, with their flash.
    say("live");
    ASSERT_TRUE(waitForCommand(0, lineWithText("live")));
    EXPECT_EQ(runs()[0].commands.back()["flash"], true);
    // The replayed cue was never acted on: nothing reached the viewer or the history.
    for (const ChatRecord& record : chatHistorySnapshot())
        EXPECT_NE(record.t, "held back");
}

TEST_F(ChatWindowTest, AWindowProcessThatDiesIsStartedAgainAndShownTheSessionAgain) {
    admit("owner");
    say("one");
    ASSERT_TRUE(waitForCommand(0, lineWithText("one")));
    const pid_t first = chatWindowPid();
    ASSERT_GT(first, 0);
    const uint32_t launches = chatWindowLaunches();
    say("!exit");
    ASSERT_TRUE(waitForCommand(1, lineWithText("!exit")));
    EXPECT_EQ(chatWindowLaunches(), launches + 1);
    ASSERT_TRUE(waitUntil([&] { return chatWindowPid() > 0; }));
    EXPECT_NE(chatWindowPid(), first);

    const std::vector<json> again = runs()[1].commands;
    ASSERT_GE(again.size(), 5u);
    EXPECT_EQ(again[0], (json{{"cmd", "show"}, {"text", "Palvane - 遠端連線中：owner"}}));
    EXPECT_EQ(again[1], (json{{"cmd", "clear"}}));
    EXPECT_EQ(again[again.size() - 2]["text"], "one");
    EXPECT_EQ(again.back()["text"], "!exit");
    EXPECT_FALSE(again.back().contains("flash"));

    // A session that has ended wants no window: the next death is not followed by a launch.
    closeChat();
    ASSERT_TRUE(waitForCommand(1, [](const json& c) { return c == json{{"cmd", "hide"}}; }));
    closeChat(); // acts once
    kill(chatWindowPid(), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return chatWindowPid() < 0; }));
    admit("owner");
    ASSERT_TRUE(waitForCommand(2, [](const json& c) { return c.value("cmd", "") == "show"; }));
    std::size_t hides = 0;
    const std::vector<WindowRun> all = runs();
    for (const json& command : all[1].commands)
        hides += command == json{{"cmd", "hide"}};
    EXPECT_EQ(hides, 1u);
}

TEST_F(ChatWindowTest, WhatThePersonDoesAtTheWindowReachesTheViewer) {
    admit("owner");
    say("!send 你好");
    auto reply = nextToViewer("chat");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (json{{"t", "chat"}, {"text", "你好"}}));
    ASSERT_TRUE(waitForCommand(0, lineWithText("你好")));
    const json shown = runs()[0].commands.back();
    EXPECT_EQ(shown["kind"], 2);
    EXPECT_TRUE(startsWith(shown["head"], "我 "));
    ASSERT_FALSE(chatHistorySnapshot().empty());
    EXPECT_EQ(chatHistorySnapshot().back().f, "host");

    // Lines that are not events are skipped and the ones after them still read.
    for (const char* bad : {"!raw not json", R"(!raw {"ev":"send","text":5})", R"(!raw {"ev":"send"})",
                            R"(!raw {"ev":"other","text":"x"})", "!raw [1,2]"})
        say(bad);
    say("!send after");
    reply = nextToViewer("chat");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["text"], "after");

    // The disconnect button: the notice, "bye" to the viewer, the session ends, the window is told.
    say("!disconnect");
    ASSERT_TRUE(nextToViewer("bye"));
    ASSERT_TRUE(waitUntil([] { return currentSession() == nullptr; }));
    ASSERT_TRUE(waitForCommand(0, [](const json& c) { return c == json{{"cmd", "hide"}}; }));
    const std::vector<json> commands = runs()[0].commands;
    bool noticed = false;
    for (const json& command : commands)
        noticed |= command.value("text", "").find(" 已中斷連線") != std::string::npos;
    EXPECT_TRUE(noticed);
}

TEST_F(ChatWindowTest, TheDisconnectEndsOnlyTheSessionTheWindowShows) {
    auto first = admit("owner", "viewer-1");
    // A new viewer arrives: the chat opens for it before its session is known to the chat.
    closeSession();
    openChat("owner");
    auto second = std::make_shared<Session>();
    second->viewerId = "viewer-2";
    second->signalSocket = socket;
    startSession(second, "test");
    handleChatWindowEvent(R"({"ev":"disconnect"})");
    EXPECT_EQ(currentSession(), second);

    attachChatToSession(second);
    handleChatWindowEvent(R"({"ev":"disconnect"})");
    auto bye =
        server.waitForText([](const std::string& t) { return t.find("\"bye\"") != std::string::npos; }, 5s);
    ASSERT_TRUE(bye);
    EXPECT_EQ(json::parse(*bye)["to"], "viewer-2");
    EXPECT_TRUE(waitUntil([] { return currentSession() == nullptr; }));

    // A session that is no longer current is told nothing: the next message is the new one's start.
    endSessionFromHost(first);
    auto third = std::make_shared<Session>();
    third->viewerId = "viewer-3";
    third->signalSocket = socket;
    startSession(third, "test");
    auto next = server.waitForText(3s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->find("bye"), std::string::npos) << *next;
}

TEST_F(ChatWindowTest, ClearFromAnAccountViewerClearsTheWindowAndATemporaryOneGetsTheNotice) {
    admit("");
    say("kept");
    ASSERT_TRUE(waitForCommand(0, lineWithText("kept")));
    onViewerMessage({{"t", "chat-clear"}});
    auto notice = nextToViewer("notice");
    ASSERT_TRUE(notice);
    EXPECT_EQ((*notice)["text"], "臨時連線不能清除對方電腦上的訊息紀錄");
    say("marker");
    ASSERT_TRUE(waitForCommand(0, lineWithText("marker")));
    std::vector<json> commands = runs()[0].commands;
    EXPECT_EQ(commands[commands.size() - 2]["text"], "kept"); // nothing came between

    admit("owner");
    ASSERT_TRUE(waitForCommand(
        0, [](const json& c) { return c.value("text", "").find("owner 已連線") != std::string::npos; }));
    onViewerMessage({{"t", "chat-clear"}});
    ASSERT_TRUE(nextToViewer("chat-history"));
    ASSERT_TRUE(waitForCommand(0, [](const json& c) {
        return c.value("text", "").find(" 對方清除了訊息紀錄。") != std::string::npos;
    }));
    commands = runs()[0].commands;
    EXPECT_EQ(commands[commands.size() - 2], (json{{"cmd", "clear"}}));
    EXPECT_TRUE(chatHistorySnapshot().empty());
}

TEST_F(ChatWindowTest, ALineOverTheLimitFromTheWindowDropsItAndANewOneStarts) {
    testsupport::LogRecorder log;
    admit("owner");
    say("!long");
    ASSERT_TRUE(log.waitFor("[chat] the chat window wrote a line that is too long"));
    ASSERT_TRUE(waitForCommand(1, lineWithText("!long")));
}

// A window program of another release than the host: nothing of the session reaches it.
TEST_F(ChatWindowTest, AWindowOfAnotherProtocolIsRefusedWithALogLine) {
    testsupport::LogRecorder log;
    useWindow(standinProgram(), false, " --protocol " + std::to_string(uiProtocol + 1));
    admit("owner", "viewer-7", true); // it never counts as connected
    ASSERT_TRUE(log.waitFor("[chat] the chat window speaks protocol " + std::to_string(uiProtocol + 1) +
                            ", not " + std::to_string(uiProtocol) + ": refused"));
    ASSERT_TRUE(waitUntil([&] { return readFile(logPath).find("closed") != std::string::npos; }));
    EXPECT_EQ(readFile(logPath).find("cmd "), std::string::npos) << readFile(logPath);
}

TEST_F(ChatWindowTest, ALaunchThatDoesNotConnectIsRetried) {
    const struct {
        const char* name;
        std::function<void()> program;
        std::chrono::milliseconds connectLimit;
        std::string logged;
    } cases[] = {
        // Never connects: the limit ends the wait.
        {"held", [this] { useWindow(standinProgram(), true); }, 200ms, "[chat] chat window did not connect"},
        // Ends at once: its end ends the wait, long before the limit.
        {"ends", [this] { useProgram("exit 0"); }, std::chrono::hours(1),
         "[chat] chat window did not connect"},
        {"missing", [this] { setChatWindowProgram(folder + "/no-such-program"); }, 20s,
         "[chat] could not start the chat window as the user: 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogRecorder log;
        c.program();
        setChatWindowTimings({20ms, 20ms, c.connectLimit});
        const uint32_t launches = chatWindowLaunches();
        openChat("owner");
        ASSERT_TRUE(log.waitFor(c.logged));
        // Tried again while the session wants the window.
        ASSERT_TRUE(waitUntil([&] { return chatWindowLaunches() >= launches + 2; }));
        closeChat();
        resetChatWindowForTests();
    }
}

// The real window process on a display that cannot be opened ends before it connects: each launch
// is logged as one that did not connect and followed by the 3 s wait, not by another launch at once.
TEST_F(ChatWindowTest, AWindowThatCannotOpenItsDisplayIsLoggedAndTriedEveryThreeSeconds) {
    const char* binary = std::getenv("TOVREX_BINARY");
    ASSERT_NE(binary, nullptr) << "run through ctest, which names the program";
    useConsoleUser("root", testsupport::deadDisplay);
    setChatWindowProgram(binary);
    setChatWindowTimings({3000ms, 1000ms, 20s});
    testsupport::LogRecorder log;
    const uint32_t first = chatWindowLaunches() + 1;
    openChat("owner");
    std::vector<std::chrono::steady_clock::time_point> launched;
    ASSERT_TRUE(waitUntil(
        [&] {
            while (chatWindowLaunches() >= first + launched.size())
                launched.push_back(std::chrono::steady_clock::now());
            return launched.size() >= 3;
        },
        30s));
    for (std::size_t i = 1; i < launched.size(); ++i)
        EXPECT_GE(launched[i] - launched[i - 1], 2900ms) << "launch " << i + 1;
    const auto lines = log.lines();
    EXPECT_GE(std::count(lines.begin(), lines.end(), "[chat] chat window did not connect"),
              static_cast<std::ptrdiff_t>(launched.size() - 1))
        << log.text();
    closeChat();
}

// A host that ended or was killed during a launch leaves its socket folder behind (in /tmp for a
// host that is not root or has a root of its own). The manager's start removes such folders of
// ours, and nothing else.
TEST_F(ChatWindowTest, StaleSocketFoldersOfOursGoAndNoOthers) {
    std::vector<int> open; // sockets that stay bound while the folders are looked at
    auto socketAt = [&](const std::string& path, bool keep, bool listening) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
        if (listening) {
            ASSERT_EQ(listen(fd, 1), 0);
        }
        if (keep)
            open.push_back(fd);
        else
            close(fd);
    };
    const struct {
        const char* name;
        const char* pattern;
        std::function<void(const std::string&)> fill;
        bool removed;
    } cases[] = {
        {"left by a killed host", "tovrex-chat-XXXXXX",
         [&](const std::string& f) {
             socketAt(f + "/chat-1-1-1-out", false, true);
             socketAt(f + "/chat-1-1-1-in", false, true);
         },
         true},
        {"a launch under way", "tovrex-chat-XXXXXX",
         [&](const std::string& f) {
             socketAt(f + "/chat-1-1-1-out", true, true);
             socketAt(f + "/chat-1-1-1-in", true, true);
         },
         false},
        {"bound, not yet listening", "tovrex-chat-XXXXXX",
         [&](const std::string& f) { socketAt(f + "/chat-1-1-1-out", true, false); }, false},
        {"just made", "tovrex-chat-XXXXXX", [](const std::string&) {}, false},
        {"something else in it", "tovrex-chat-XXXXXX",
         [&](const std::string& f) {
             socketAt(f + "/chat-1-1-1-out", false, true);
             std::ofstream(f + "/notes") << "not a socket";
         },
         false},
        {"another name", "tovrex-chat-ui-XXXXXX",
         [&](const std::string& f) { socketAt(f + "/chat-1-1-1-out", false, true); }, false},
        {"another account's", "tovrex-chat-XXXXXX",
         [&](const std::string& f) {
             socketAt(f + "/chat-1-1-1-out", false, true);
             if (geteuid() == 0) {
                 ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
             }
         },
         geteuid() != 0},
    };
    std::vector<std::string> folders;
    for (const auto& c : cases) {
        std::string pattern = std::string("/tmp/") + c.pattern;
        ASSERT_TRUE(mkdtemp(pattern.data()));
        folders.push_back(pattern);
        c.fill(pattern);
    }
    removeStaleChatSocketFolders();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(!fs::exists(folders[i]), cases[i].removed) << cases[i].name;
        fs::remove_all(folders[i]);
    }
    for (int fd : open)
        close(fd);
}

TEST_F(ChatWindowTest, CommandsKeepTheirFormAndStayUnderTheWindowsLineLimit) {
    const struct {
        json command;
        json expected;
    } cases[] = {
        {makeChatCommand("show", u"Palvane"), {{"cmd", "show"}, {"text", "Palvane"}}},
        {makeChatCommand("show", u""), {{"cmd", "show"}}},
        {makeChatCommand("clear", u""), {{"cmd", "clear"}}},
        {makeChatCommand("hide", u""), {{"cmd", "hide"}}},
        {makeLineCommand({2, u"", u"x"}, false), {{"cmd", "line"}, {"head", ""}, {"kind", 2}, {"text", "x"}}},
        {makeLineCommand({1, u"對方 10:00", u"你好"}, true),
         {{"cmd", "line"}, {"flash", true}, {"head", "對方 10:00"}, {"kind", 1}, {"text", "你好"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.command, c.expected);
    EXPECT_EQ(toJsonLine(makeLineCommand({0, u"", u"a"}, false)),
              "{\"cmd\":\"line\",\"head\":\"\",\"kind\":0,\"text\":\"a\"}\n");
    EXPECT_EQ(toJsonLine(json{{"text", "a\xFF"}}), "{\"text\":\"a\xEF\xBF\xBD\"}\n");

    // However long the account name or a text, and however it escapes, a command stays one line the
    // window accepts.
    const std::u16string huge(100000, u'\x01');
    for (const json& command :
         {makeChatCommand("show", u"Palvane - 遠端連線中：" + huge), makeLineCommand({0, huge, huge}, true)})
        EXPECT_LT(toJsonLine(command).size(), 64u * 1024);
    EXPECT_TRUE(startsWith(makeChatCommand("show", u"Palvane - 遠端連線中：" + huge)["text"],
                           "Palvane - 遠端連線中：\x01"));
}

TEST_F(ChatWindowTest, TheChatUiModeWithoutItsSocketsEndsWithCode1) {
    const std::string base = folder + "/chat-1-1-1";
    std::ofstream(base + "-out") << "not a socket";
    const struct {
        const char* name;
        std::string base;
    } cases[] = {{"nothing there", folder + "/chat-9-9-9"}, {"not sockets", base}};
    const char* binary = std::getenv("TOVREX_BINARY");
    ASSERT_NE(binary, nullptr) << "run through ctest, which names the program";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnRequest request;
        request.argv = {binary, "--chat-ui", c.base};
        std::string error;
        auto child = spawnProcess(request, error);
        ASSERT_TRUE(child) << error;
        EXPECT_EQ(child->wait().code, 1);
    }
}

// Nobody at the console, or only a login screen there: no window until someone logs in. A root host
// says why in the log once a session, however often it tries again meanwhile.
TEST_F(ChatWindowTest, WithNobodyAtTheConsoleTheLaunchWaitsForSomeone) {
    const std::string file = folder + "/root/run/tovrex/console-session";
    const std::string said = "[chat] nobody is logged in at the console";
    for (const std::string console : {"", "ID=4\nUSER=nobody\nDISPLAY=:93\nCLASS=greeter\n"}) {
        SCOPED_TRACE(console);
        closeSession();
        resetChatWindowForTests(); // the last round's window goes
        testsupport::LogRecorder log;
        fs::remove(file);
        if (!console.empty()) std::ofstream(file) << console;
        // Each try reads the session file: three reads after the log line are three tries.
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, file.c_str(), IN_OPEN) >= 0 || console.empty(), true);
        const std::size_t before = runs().size();
        admit("owner", "viewer-7", true);
        say("while nobody was there");
        if (geteuid() == 0) {
            ASSERT_TRUE(log.waitFor(said));
            int opens = 0;
            char buffer[4096];
            ASSERT_TRUE(console.empty() || waitUntil([&] {
                            while (read(watch, buffer, sizeof buffer) > 0)
                                ++opens;
                            return opens >= 3;
                        }));
        }
        close(watch);
        useConsoleUser("root");
        ASSERT_TRUE(waitForCommand(before, lineWithText("while nobody was there")));
        EXPECT_EQ(runs().size(), before + 1);
        EXPECT_EQ(runs()[before].commands[0], (json{{"cmd", "show"}, {"text", "Palvane - 遠端連線中：owner"}}));
        const std::string text = log.text();
        EXPECT_EQ(text.find(said) == std::string::npos, geteuid() != 0);
        EXPECT_EQ(text.find(said), text.rfind(said)) << text;
    }
}

TEST_F(ChatWindowTest, AWindowThatStopsReadingIsStartedAgain) {
    testsupport::LogRecorder log;
    admit("owner");
    say("!stall");
    ASSERT_TRUE(waitForCommand(0, lineWithText("!stall")));
    // Far more than the socket holds: the queue fills up behind the window that takes nothing.
    for (int i = 0; i < 20000 && !log.contains("[chat] the chat window takes no commands"); ++i)
        addChatLine(1, u"", u"filler " + utf8ToUtf16(std::to_string(i)), false);
    ASSERT_TRUE(log.waitFor("[chat] the chat window takes no commands; starting it again"));
    // The new window gets the session's newest 300 lines after the title and the clear.
    ASSERT_TRUE(waitUntil([&] { return runs().size() >= 2 && runs()[1].commands.size() >= 302; }));
    const std::vector<json> again = runs()[1].commands;
    EXPECT_EQ(again.size(), 302u);
    EXPECT_EQ(again[0]["cmd"], "show");
    EXPECT_TRUE(startsWith(again.back()["text"], "filler "));
}

// Run by ChatWindowAsAPlainUser as the test account: a host that is not root shows the window as itself
// on its own display, the sockets its own.
TEST_F(ChatWindowTest, APlainHostShowsTheWindowAsItselfOnItsOwnDisplay) {
    if (geteuid() == 0) GTEST_SKIP() << "run as the test account by ChatWindowAsAPlainUser";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    const std::string display = std::getenv("DISPLAY");
    useWindow(standinProgram(), true);
    admit("owner", "viewer-7", true);
    ASSERT_TRUE(waitUntil([] { return !chatWindowSocketBase().empty(); }));
    const std::string base = chatWindowSocketBase();
    const fs::path socketFolder = fs::path(base).parent_path();
    EXPECT_EQ(socketFolder.parent_path(), "/tmp");
    struct stat info {};
    ASSERT_EQ(lstat(socketFolder.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    for (const char* suffix : {"-out", "-in"}) {
        ASSERT_EQ(lstat((base + suffix).c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, geteuid());
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
    release();
    ASSERT_TRUE(waitForCommand(0, [](const json& c) { return c.value("cmd", "") == "show"; }));
    EXPECT_TRUE(startsWith(runs()[0].start, "start uid=" + std::to_string(geteuid()) + " pid="));
    EXPECT_NE(runs()[0].start.find(" display=" + display), std::string::npos) << runs()[0].start;
}

// A host running as a plain account: this program run as the test account, on a display of its own
// (the console session's file names root, whom it cannot become).
TEST(ChatWindowAsAPlainUser, ShowsTheWindowAsItself) {
    if (geteuid() != 0) GTEST_SKIP() << "this run is that of a plain account already";
    ASSERT_TRUE(testuser::ensure());
    const std::vector<std::string> cases = {"APlainHostShowsTheWindowAsItselfOnItsOwnDisplay",
                                            "ConnectingReplaysTheTitleAClearAndTheSessionsLinesWithoutFlash",
                                            "AWindowProcessThatDiesIsStartedAgainAndShownTheSessionAgain",
                                            "WhatThePersonDoesAtTheWindowReachesTheViewer"};
    const testuser::CasesRun run = testuser::runCasesAsAccount(
        "ChatWindowTest", cases,
        {"DISPLAY=:71", "XAUTHORITY=/nonexistent",
         "TOVREX_TEST_CHAT_STANDIN=" + testuser::reachableCopy(CHAT_WINDOW_STANDIN)});
    EXPECT_EQ(run.code, 0) << run.output;
    for (const auto& name : cases)
        EXPECT_NE(run.output.find("[       OK ] ChatWindowTest." + name), std::string::npos) << name << "\n"
                                                                                             << run.output;
}

// As root: the window process of another account, and who may reach its sockets.
class ChatWindowOfTheConsoleUser : public ChatWindowTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
        ChatWindowTest::SetUp();
        ASSERT_TRUE(testuser::ensure());
        const passwd* user = getpwnam(testuser::name);
        ASSERT_NE(user, nullptr);
        uid = user->pw_uid;
        gid = user->pw_gid;
        standin = testuser::reachableCopy(CHAT_WINDOW_STANDIN);
    }

    // A process of that account connects to the path: the descriptor, or -1 with errno's value.
    int connectAs(uid_t asUid, gid_t asGid, const std::string& path, bool& refused) {
        int result[2] = {0, 0};
        int channel[2];
        if (pipe(channel) != 0) return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            close(channel[0]);
            if (setgroups(0, nullptr) != 0 || setgid(asGid) != 0 || setuid(asUid) != 0) _exit(2);
            const int fd = connectTo(path);
            int answer[2] = {fd >= 0 ? 1 : 0, errno};
            if (fd >= 0) {
                // The host closes a stranger's connection at once.
                char byte;
                answer[0] = read(fd, &byte, 1) == 0 ? 2 : 1;
            }
            (void)!write(channel[1], answer, sizeof answer);
            _exit(0);
        }
        close(channel[1]);
        (void)!read(channel[0], result, sizeof result);
        close(channel[0]);
        waitpid(pid, nullptr, 0);
        refused = result[0] == 2;
        return result[0] == 0 ? -result[1] : 0;
    }

    std::string standin;
    uid_t uid = 0;
    gid_t gid = 0;
};

TEST_F(ChatWindowOfTheConsoleUser, WithTheAgentsContextTheWindowRunsAsTheConsoleUser) {
    setenv("TOVREX_SERVICE_CONTEXT", "1", 1);
    useConsoleUser(testuser::name);
    useWindow(standin, false);
    admit("owner");
    ASSERT_TRUE(waitForCommand(0, [](const json& c) { return c.value("cmd", "") == "show"; }));
    EXPECT_EQ(runs()[0].start, "start uid=" + std::to_string(uid) +
                                   " pid=" + std::to_string(chatWindowPid()) + " display=:93");
    say("!send from the user");
    auto reply = nextToViewer("chat");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["text"], "from the user");
}

// The window speaks the user's language and takes the user's input method: both come from a process
// of the user's session.
TEST_F(ChatWindowOfTheConsoleUser, TheWindowGetsTheUsersLocaleAndInputMethod) {
    SpawnRequest request;
    request.argv = {"/bin/sleep", "600"};
    request.environment = {"DISPLAY=:93", "LANG=zh_TW.UTF-8", "XMODIFIERS=@im=fcitx"};
    request.identity = userAccount(testuser::name);
    request.workingDirectory = "/";
    std::string error;
    auto desktop = spawnProcess(request, error);
    ASSERT_TRUE(desktop) << error;
    std::ofstream(folder + "/root/run/tovrex/console-session")
        << "ID=4\nUSER=" << testuser::name << "\nDISPLAY=:93\nPID=" << desktop->pid() << "\n";
    useWindow(standin, false);
    admit("owner");
    std::string environ = readFile("/proc/" + std::to_string(chatWindowPid()) + "/environ");
    std::replace(environ.begin(), environ.end(), '\0', '\n');
    environ = "\n" + environ;
    EXPECT_NE(environ.find("\nLANG=zh_TW.UTF-8\n"), std::string::npos) << environ;
    EXPECT_NE(environ.find("\nXMODIFIERS=@im=fcitx\n"), std::string::npos) << environ;
}

TEST_F(ChatWindowOfTheConsoleUser, OnlyRootAndTheUserReachTheSocketsAndOnlyTheWindowIsLetIn) {
    const struct {
        std::string user;
        uid_t owner;
        gid_t group;
        unsigned folderMode;
    } cases[] = {
        {testuser::name, 0, 0 /* the user's group, below */, 0710},
        {"root", 0, 0, 0700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        testsupport::LogRecorder log;
        useConsoleUser(c.user);
        useWindow(standin, true);
        const bool other = c.user != "root";
        const uid_t socketOwner = other ? uid : 0;
        admit("owner", "viewer-7", true);
        ASSERT_TRUE(waitUntil([] { return !chatWindowSocketBase().empty(); }));
        const std::string base = chatWindowSocketBase();
        EXPECT_LT(base.size() + 4, sizeof(sockaddr_un::sun_path));
        const std::string socketFolder = fs::path(base).parent_path();
        struct stat info {};
        ASSERT_EQ(lstat(socketFolder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, c.owner);
        EXPECT_EQ(info.st_gid, other ? gid : 0);
        EXPECT_EQ(info.st_mode & 07777, c.folderMode);
        for (const char* suffix : {"-out", "-in"}) {
            ASSERT_EQ(lstat((base + suffix).c_str(), &info), 0);
            EXPECT_TRUE(S_ISSOCK(info.st_mode));
            EXPECT_EQ(info.st_uid, socketOwner);
            EXPECT_EQ(info.st_mode & 07777, 0600u);
        }

        // Strangers: another account cannot even reach the socket; the user's other processes and
        // root's are turned away.
        bool refused = false;
        EXPECT_EQ(connectAs(65534, 65534, base + "-out", refused), -EACCES);
        if (other) {
            EXPECT_EQ(connectAs(uid, gid, base + "-out", refused), 0);
            EXPECT_TRUE(refused);
        }
        const int mine = connectTo(base + "-out");
        ASSERT_GE(mine, 0);
        char byte;
        EXPECT_EQ(read(mine, &byte, 1), 0);
        close(mine);
        EXPECT_TRUE(log.contains("[chat] refused a connection to the chat window from process " +
                                 std::to_string(getpid())));

        // The window itself still gets in, and the names go once it has.
        release();
        ASSERT_TRUE(waitForCommand(0, [](const json& c) { return c.value("cmd", "") == "show"; }));
        EXPECT_FALSE(fs::exists(socketFolder));
        closeSession();
        resetChatWindowForTests();
        fs::remove(logPath);
    }
}

} // namespace
