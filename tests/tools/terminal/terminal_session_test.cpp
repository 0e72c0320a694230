// A terminal belongs to the session that opened it: crossed with every way a session ends, with the
// end landing inside the terminal's start, a temporary viewer that comes next gets nothing of it and
// cannot use it, and nothing of the old terminal is left running.
#include "support/session_ends.h"
#include "terminal_fixture.h"
#include "tools/terminal/terminal.h"

#include <filesystem>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using sessionends::Way;

using terminaltest::runningDescendants;

enum class Held { open, runningCommand };

class TerminalSession : public sessionends::SessionEndFixture {
protected:
    void SetUp() override {
        SessionEndFixture::SetUp();
        base = terminaltest::useOwnSettingsFolder();
        ASSERT_FALSE(base.empty());
    }
    void TearDown() override {
        setTerminalStartHook({});
        SessionEndFixture::TearDown();
        terminaltest::leaveOwnSettingsFolder(base);
    }

    // The mode this host may open with its own identity: administrator as root.
    static bool ownMode() { return geteuid() == 0; }

    std::optional<json> waitForMessage(const std::string& viewer, const std::string& type,
                                       std::chrono::milliseconds timeout = 10s) {
        auto found = server.waitForJson(
            [&](const json& m) {
                return m.value("type", "") == "hmsg" && m.value("to", "") == viewer && m.contains("data") &&
                       m["data"].value("t", "") == type;
            },
            timeout);
        if (!found) return std::nullopt;
        return (*found)["data"];
    }

    std::string base;
};

TEST_F(TerminalSession, EndsWithItsSessionAndNothingReachesTheNextViewer) {
    const std::set<pid_t> before = runningDescendants();
    for (const Held held : {Held::open, Held::runningCommand}) {
        for (const auto& row : sessionends::allWays()) {
            const std::string label =
                std::string(held == Held::open ? "terminal open" : "running command") + ", " + row.name;
            SCOPED_TRACE(label);
            auto owner = startOwnerSession(row.way);
            ASSERT_TRUE(owner);
            if (held == Held::open) {
                // The session ends while the shell has started and the terminal is not yet the session's.
                setTerminalStartHook([&](const std::shared_ptr<Session>& session) {
                    beginEnd(row.way, session);
                    EXPECT_TRUE(waitEnded(session));
                });
                fromViewer(owner, {{"t", "term-open"}, {"admin", ownMode()}});
                setTerminalStartHook({});
            } else {
                fromViewer(owner, {{"t", "term-open"}, {"admin", ownMode()}});
                ASSERT_TRUE(waitForMessage(ownerViewer, "term-opened"));
                fromViewer(owner, {{"t", "term-run"},
                                   {"seq", 1},
                                   {"cmd", "while :; do echo old-session-line; sleep 0.01; done"}});
                ASSERT_TRUE(waitForMessage(ownerViewer, "term-out"));
                beginEnd(row.way, owner);
            }
            ASSERT_TRUE(waitEnded(owner));

            auto temporary = temporaryViewerSession(row.way);
            ASSERT_TRUE(temporary);
            fromViewer(temporary, {{"t", "term-kill"}});
            fromViewer(temporary, {{"t", "term-close"}});
            fromViewer(temporary, {{"t", "term-run"}, {"seq", 7}, {"cmd", "id -un"}});
            const auto refused = waitForMessage(temporaryViewer, "term-error");
            ASSERT_TRUE(refused);
            EXPECT_EQ(*refused, (json{{"t", "term-error"}, {"message", "終端機尚未開啟"}, {"seq", 7}}));

            EXPECT_TRUE(waitUntil([&] { return runningDescendants() == before; }, 10s))
                << "processes of the old terminal are still running";
            for (const auto& message : sentTo(temporaryViewer))
                EXPECT_EQ(message, refused) << "the temporary viewer got " << message.dump();
            endRound();
        }
    }
}

} // namespace
