// The table of session ends itself: each way ends the owner's session on the host's own path, and the
// temporary viewer that comes next gets a session of its own.
#include "support/session_ends.h"

namespace {

using sessionends::SessionEndFixture;

class SessionEnds : public SessionEndFixture {};

TEST_F(SessionEnds, EachWayEndsTheOwnersSessionBeforeTheTemporaryViewersStarts) {
    for (const auto& row : sessionends::allWays()) {
        SCOPED_TRACE(row.name);
        auto owner = startOwnerSession(row.way);
        ASSERT_TRUE(owner);
        beginEnd(row.way, owner);
        ASSERT_TRUE(waitEnded(owner));
        EXPECT_FALSE(sendToViewerOf(*owner, {{"t", "late"}}));
        auto temporary = temporaryViewerSession(row.way);
        ASSERT_TRUE(temporary);
        EXPECT_NE(temporary, owner);
        EXPECT_TRUE(sendToViewerOf(*temporary, {{"t", "hello"}}));
        ASSERT_TRUE(
            server.waitForJson([](const nlohmann::json& m) { return m.value("to", "") == temporaryViewer; }));
        for (const auto& message : sentTo(ownerViewer))
            EXPECT_NE(message.value("t", ""), "late");
        endRound();
    }
}

} // namespace
