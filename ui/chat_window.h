// The chat window and the window mode that feeds it from the host ("--chat-ui <base>").
// Everything here runs on GTK's main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// One entry of the history: kind 0 a centred notice (its head is never drawn), 1 a line of the
// viewer, 2 a line typed at this computer, anything else drawn like 1. UTF-8, shown as plain text.
struct ChatLine {
    int64_t kind = 0;
    std::string head;
    std::string text;
};

struct ChatWindowCallbacks {
    std::function<void(const std::string& text)> send; // the person sent what they typed
    std::function<void()> disconnect;                  // the person confirmed ending the session
};

// Creates the window, hidden; later calls do nothing. hideDelayMs: how long the window stays after
// the session ended.
void ensureChatWindow(ChatWindowCallbacks callbacks, unsigned hideDelayMs);
// A session is shown with this title; a hidden or minimised window comes back at the work area's
// corner, above the others, without taking the focus.
void showChatWindow(const std::string& title);
void addChatWindowLine(const ChatLine& line, bool flash);
// The session ended: the window says so and hides itself after the delay unless shown again.
void endChatWindowSession();
void clearChatWindow();

// The window process: opens the display, then connects to base + "-out" (commands) and base + "-in"
// (events), shows the window until the host closes its side. Exit codes: 0 the connection ended,
// 1 a socket could not be connected or its listener is neither root nor this user, 2 the display
// cannot be opened (nothing is connected then).
int runChatWindowProcess(const std::string& base);
