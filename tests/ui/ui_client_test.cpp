// The host's side of the UI protocol against a stand-in for the program on the other end of a
// socket pair: what the program writes is outside input.
#include "platform/process.h"
#include "platform/temp_env.h"
#include "support/log_recorder.h"
#include "ui/ui_client.h"
#include "ui/ui_protocol.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

namespace {

using namespace std::chrono_literals;

TEST(UiEvents, LinesFromTheProgram) {
    struct Case {
        std::string line;
        bool parsed;
        std::string event, control, text;
        int64_t window;
    } cases[] = {
        {R"({"event":"click","window":1,"control":"yes"})", true, "click", "yes", "", 1},
        {R"({"event":"text","window":7,"control":"entry","text":"你好"})", true, "text", "entry", "你好", 7},
        {R"({"event":"error","window":2,"reason":"unknown kind"})", true, "error", "", "unknown kind", 2},
        {R"({"event":"shown","window":3,"xid":4194305})", true, "shown", "", "", 3},
        {R"({"event":"shown","window":3,"xid":-1})", false, "", "", "", 0},
        {R"({"event":"shown","window":3,"xid":"4194305"})", false, "", "", "", 0},
        {R"({"event":"close","window":-5})", true, "close", "", "", -5},
        {R"({"event":"click","window":"1","control":"yes"})", false, "", "", "", 0},
        {R"({"event":"click","window":1.5})", true, "click", "", "", 1},
        {R"({"event":"click","window":1e300})", false, "", "", "", 0},
        {R"({"event":"click","window":1,"control":1})", false, "", "", "", 0},
        {R"({"event":"click","window":1,"text":null})", false, "", "", "", 0},
        {R"({"event":7,"window":1})", false, "", "", "", 0},
        {R"({"window":1})", false, "", "", "", 0},
        {R"(["click",1])", false, "", "", "", 0},
        {R"({"event":"click","window":1)", false, "", "", "", 0},
        {"", false, "", "", "", 0},
        {"\xff\xfe", false, "", "", "", 0},
        {R"({"event":"click","window":1,"x":)" + std::string(64, '[') + std::string(64, ']') + "}", false, "",
         "", "", 0},
    };
    for (const Case& c : cases) {
        UiEvent event;
        ASSERT_EQ(parseUiEvent(c.line, event), c.parsed) << c.line;
        if (!c.parsed) continue;
        EXPECT_EQ(event.event, c.event) << c.line;
        EXPECT_EQ(event.window, c.window) << c.line;
        EXPECT_EQ(event.control, c.control) << c.line;
        EXPECT_EQ(event.text, c.text) << c.line;
    }
}

TEST(UiEvents, ACheckBoxReportsItsState) {
    struct Case {
        std::string line;
        bool parsed, checked;
    } cases[] = {
        {R"({"event":"check","window":1,"control":"consent","checked":true})", true, true},
        {R"({"event":"check","window":1,"control":"consent","checked":false})", true, false},
        {R"({"event":"check","window":1,"control":"consent"})", true, false},
        {R"({"event":"check","window":1,"control":"consent","checked":"yes"})", false, false},
        {R"({"event":"check","window":1,"control":"consent","checked":null})", false, false},
    };
    for (const Case& c : cases) {
        UiEvent event;
        ASSERT_EQ(parseUiEvent(c.line, event), c.parsed) << c.line;
        if (c.parsed) {
            EXPECT_EQ(event.checked, c.checked) << c.line;
        }
    }
}

class FakeProgram : public ::testing::Test {
protected:
    void SetUp() override { connect(); }
    void connect() {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        program = std::make_unique<UiProgram>(ends[0]);
        peer = ends[1];
    }
    void TearDown() override {
        if (peer >= 0) close(peer);
    }
    void write(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(peer, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            sent += static_cast<std::size_t>(n);
        }
    }
    std::string readLine() {
        std::string line;
        char c;
        while (recv(peer, &c, 1, 0) == 1 && c != '\n')
            line.push_back(c);
        return line;
    }
    static auto soon() { return std::chrono::steady_clock::now() + 20s; }

    std::unique_ptr<UiProgram> program;
    int peer = -1;
};

TEST_F(FakeProgram, GarbageIsSkippedAndTheNextReportComes) {
    write("not json\n{\"event\":\"click\",\"window\":\"x\"}\n[]\n\n{\"event\":\"click\",\"window\":1,");
    write("\"control\":\"no\"}\n");
    UiEvent event;
    ASSERT_EQ(program->next(event, soon()), UiProgram::Wait::Event);
    EXPECT_EQ(event.event, "click");
    EXPECT_EQ(event.control, "no");
}

TEST_F(FakeProgram, ALineLongerThanTheCapEndsTheProgram) {
    for (bool newline : {false, true}) {
        if (!program) connect();
        std::thread writer([&] { write(std::string(uiMaxLine + 1, 'x') + (newline ? "\n" : "")); });
        UiEvent event;
        EXPECT_EQ(program->next(event, soon()), UiProgram::Wait::Ended) << newline;
        EXPECT_FALSE(program->send({{"op", "close"}, {"window", 1}}));
        program.reset(); // the writer may be blocked on a full socket until this end closes
        writer.join();
        close(peer);
        peer = -1;
    }
}

TEST_F(FakeProgram, AMessageLongerThanTheCapIsNotSent) {
    EXPECT_FALSE(program->send({{"op", "show"}, {"window", 1}, {"text", std::string(uiMaxLine, 'x')}}));
    ASSERT_TRUE(program->send({{"op", "close"}, {"window", 1}}));
    EXPECT_EQ(readLine(), R"({"op":"close","window":1})");
}

TEST_F(FakeProgram, AClosedSocketEndsAndAPassedDeadlineTimesOut) {
    UiEvent event;
    EXPECT_EQ(program->next(event, std::chrono::steady_clock::now()), UiProgram::Wait::TimedOut);
    write("{\"event\":\"shown\",\"window\":1}");
    close(peer);
    peer = -1;
    EXPECT_EQ(program->next(event, soon()), UiProgram::Wait::Ended);
}

TEST_F(FakeProgram, TextThatIsNotUtf8GoesWithReplacementCharacters) {
    ASSERT_TRUE(
        program->send({{"op", "show"}, {"window", 1}, {"kind", "yesno"}, {"text", "有人\xff想連線"}}));
    EXPECT_EQ(readLine(), R"({"kind":"yesno","op":"show","text":"有人)"
                          "\xEF\xBF\xBD"
                          R"(想連線","window":1})");
}

TEST_F(FakeProgram, AWakeFromAnotherThreadEndsTheWaitOnceAndReportsStillCome) {
    UiEvent event;
    std::thread waker([&] { program->wake(); });
    EXPECT_EQ(program->next(event, soon()), UiProgram::Wait::Woken);
    waker.join();
    // Woken once per wake: the next wait sees the program again.
    EXPECT_EQ(program->next(event, std::chrono::steady_clock::now()), UiProgram::Wait::TimedOut);
    program->wake();
    program->wake(); // two before a wait count as one
    write("{\"event\":\"click\",\"window\":1,\"control\":\"end\"}\n");
    EXPECT_EQ(program->next(event, soon()), UiProgram::Wait::Woken);
    ASSERT_EQ(program->next(event, soon()), UiProgram::Wait::Event);
    EXPECT_EQ(event.control, "end");
    EXPECT_EQ(program->next(event, std::chrono::steady_clock::now()), UiProgram::Wait::TimedOut);
}

// A window program of another release is refused with a log line: the host's side against a stand-in
// program that sends a first line of its choice, then a click.
TEST(UiProtocol, TheHostRefusesAProgramOfAnotherProtocol) {
    TempEnv env;
    const std::string got = env.path("host-first-line");
    const std::string script = env.path("window-program");
    const auto account = userAccount(geteuid());
    ASSERT_TRUE(account);
    ConsoleSession session{"1", *account, ":99", ""};
    struct Case {
        std::string first;
        bool accepted;
        std::string logged;
    };
    const Case cases[] = {
        {R"({"protocol":1})", true, ""},
        {R"({"protocol":2})", false, "[ui] the window program speaks protocol 2, not 1: refused"},
        {R"({"protocol":"1"})", false, "[ui] the window program speaks no protocol, not 1: refused"},
        {R"({"event":"click","window":1,"control":"no"})", false,
         "[ui] the window program speaks no protocol, not 1: refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        TempEnv::writeFile(script, "#!/bin/sh\nIFS= read -r line <&3\nprintf '%s' \"$line\" > '" + got +
                                       "'\nprintf '%s\\n' '" + c.first +
                                       "' '{\"event\":\"click\",\"window\":1,\"control\":\"yes\"}' >&3\n"
                                       "cat <&3 >/dev/null\n");
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
        setUiProgram(script);
        testsupport::LogRecorder log;
        auto program = UiProgram::start(session);
        ASSERT_TRUE(program);
        UiEvent event;
        const auto wait = program->next(event, std::chrono::steady_clock::now() + 20s);
        EXPECT_EQ(wait, c.accepted ? UiProgram::Wait::Event : UiProgram::Wait::Ended);
        if (c.accepted) {
            EXPECT_EQ(event.control, "yes");
        }
        EXPECT_EQ(log.text(), c.logged.empty() ? "" : c.logged + "\n");
        program.reset();
        EXPECT_EQ(TempEnv::readFile(got), R"({"protocol":1})");
    }
    setUiProgram({});
}

// The window mode against a host of another protocol ends before it opens any display.
TEST(UiProtocol, TheWindowModeRefusesAHostOfAnotherProtocol) {
    struct Case {
        std::string first;
        int code;
    };
    const Case cases[] = {
        {R"({"protocol":2})", 3},
        {"not a protocol line", 3},
        {R"({"protocol":1})", 2}, // accepted; then no display to open
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        SpawnRequest request;
        request.argv = {UI_PROGRAM, "--ui", "--fd=3"};
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("DISPLAY=", 0) != 0 &&
                std::string(*e).rfind("WAYLAND_DISPLAY=", 0) != 0)
                request.environment.emplace_back(*e);
        request.keep = {{ends[1], 3}};
        std::string error;
        auto child = spawnProcess(request, error);
        close(ends[1]);
        ASSERT_TRUE(child) << error;
        const std::string line = c.first + "\n";
        ASSERT_EQ(::send(ends[0], line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
        std::string first;
        char ch = 0;
        while (recv(ends[0], &ch, 1, 0) == 1 && ch != '\n')
            first.push_back(ch);
        EXPECT_EQ(first, R"({"protocol":1})");
        const auto status = child->waitFor(30s);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, c.code);
        close(ends[0]);
    }
}

} // namespace
