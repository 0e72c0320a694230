// The host's side of the chat window. The window is drawn by the program's chat window mode in a
// process of the person at the computer ("tovrex --chat-ui <base>"), never inside
// the host. The two talk over two Unix stream sockets, one JSON object per line: "<base>-out" carries
// the host's commands ({"cmd":"show"|"line"|"clear"|"hide"}), "<base>-in" the window's events
// ({"ev":"send"|"disconnect"}). A manager thread starts the process while a viewer session wants the
// window, replays what the window should show when it connects, and starts a new one when it goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

// One line of the window's history: kind 0 a centred notice (its head is never drawn), 1 a line of
// the viewer, 2 a line typed at this computer.
struct ChatLine {
    int kind = 0;
    std::u16string head;
    std::u16string text;
};

// Whether the chat goes through the window process: always here, since no window lives in the host.
// The first call starts the manager thread.
bool chatUsesHelperProcess();

// What the chat shows. Commands reach a connected window in order; without one they are dropped and
// the window gets the title and the session's lines when it connects.
void showChatWindow(const std::u16string& title);
void addChatLine(int kind, const std::u16string& head, const std::u16string& text, bool flash);
void clearChat();
// The session ended: no window is wanted any more, and a connected one is told so.
void endChatWindow();

// The JSON forms of the commands, and the line that carries one.
nlohmann::json makeChatCommand(const std::string& name, const std::u16string& text);
nlohmann::json makeLineCommand(const ChatLine& line, bool flash);
std::string toJsonLine(const nlohmann::json& value);

// One line the window process wrote ("ev" send or disconnect); anything else is ignored.
void handleChatWindowEvent(const std::string& line);

// The longest beginning of at most maxBytes that ends on a whole character.
std::string cutUtf8(const std::string& text, std::size_t maxBytes);

// Removes the socket folders (tovrex-chat-*) of this account that a host left behind, ending or
// killed during a launch: those whose sockets have no listener any more. The manager does this as it
// starts.
void removeStaleChatSocketFolders();

// Tests: the waits (launch retry 3 s, pause after a break 1 s, connect limit 15 s) and what the manager
// is doing.
struct ChatWindowTimings {
    std::chrono::milliseconds retry{3000};
    std::chrono::milliseconds pause{1000};
    std::chrono::milliseconds connectLimit{15000};
};
void setChatWindowTimings(const ChatWindowTimings& timings);
uint32_t chatWindowLaunches();
// The connected window process, or -1.
pid_t chatWindowPid();
// The socket base of the launch under way or connected; empty when there is none.
std::string chatWindowSocketBase();
// Ends a connected window, forgets the session's lines and waits until the manager waits again.
void resetChatWindowForTests();
