// What ends with a session: its timers and its hold on the video, and nothing of a newer session.
#include "session/session.h"
#include "video/video.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace std::chrono_literals;

namespace {

std::shared_ptr<Session> startRelaySession(const std::string& viewer) {
    auto session = std::make_shared<Session>();
    session->viewerId = viewer;
    startSession(session, "test");
    return session;
}

// Timers run in due order on one thread: once a later one has run, every earlier one has too.
void waitPast(std::chrono::milliseconds delay) {
    std::promise<void> passed;
    Timer marker = runAfter(delay, [&] { passed.set_value(); });
    passed.get_future().wait();
}

} // namespace

TEST(SessionEnd, ItsTimersNeverFireAfterItEnds) {
    std::atomic<int> fired{0};
    auto first = startRelaySession("v1");
    first->timers.runAfter(20ms, [&] { ++fired; });
    auto second = startRelaySession("v2"); // replaces the first, which ends
    second->timers.runAfter(20ms, [&] { fired += 10; });
    first->timers.runAfter(0ms, [&] { fired += 100; }); // an ended session schedules nothing
    waitPast(20ms);
    EXPECT_EQ(fired.load(), 10);
    closeSession();
}

TEST(SessionEnd, OnlyTheCurrentViewerIsAskedFor) {
    auto session = startRelaySession("v1");
    EXPECT_TRUE(isCurrentViewer("v1"));
    EXPECT_FALSE(isCurrentViewer("v2"));
    EXPECT_TRUE(viewerTakesVideo());
    EXPECT_EQ(applyViewerAnswer("v1", "v=0"), AnswerResult::notCurrent) << "no peer connection to answer";

    closeSessionOf("v2");
    EXPECT_EQ(currentSession(), session);
    closeSessionOf("v1");
    EXPECT_EQ(currentSession(), nullptr);
    EXPECT_FALSE(isCurrentViewer("v1"));
    EXPECT_FALSE(viewerTakesVideo());
    EXPECT_TRUE(session->relayActive()) << "an ended session keeps its last state";
}
