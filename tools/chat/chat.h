#pragma once

#include "app/settings.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

struct Session;

// One stored chat record: who ("viewer", "host" or "sys"), the viewer's account name for "viewer"
// records, the text, and when (milliseconds since 1970, UTC).
struct ChatRecord {
    std::string f;
    std::string w;
    std::string t;
    int64_t ts = 0;
};

// A viewer message whose "t" begins with "chat", from that session's viewer.
void handleChatMessage(const Session& session, const nlohmann::json& message);
// The newest records as "chat-history", to an account viewer only.
void sendChatHistory(const Session& session);
void openChat(const std::string& account);
// The session that openChat was for, once it has started: the window's disconnect ends that one only.
void attachChatToSession(const std::shared_ptr<Session>& session);
void closeChat();
// Tells the session's viewer "bye" and ends the session.
using EndSessionHandler = std::function<void(const std::shared_ptr<Session>& session)>;
void setEndSessionHandler(EndSessionHandler handler);
// A "sys" record, shown as a notice: what a viewer did on this computer.
void addChatSystemNote(const std::string& text);
// The person at the computer sent a text / asked to end the session.
void sendHostChat(const std::u16string& text);
void onChatDisconnect();

// "chat.json" lives beside the settings file of this scope; set once by the connect loop.
void setChatSettingsScope(SettingsScope scope);
std::string chatHistoryPath();
// The longest beginning of at most 2000 bytes that ends on a whole character.
std::string cutChatText(const std::string& text);
// A copy of the history as held in memory (loading it first).
std::vector<ChatRecord> chatHistorySnapshot();
// Tests: forget the history in memory so that the next use loads the file again, as a new process.
void forgetChatHistoryForTests();

// The program the host starts as "<path> --chat-ui <base>" for the window: the entry names its own
// program. Until then no window process is started (test programs that host a session start none).
void setChatWindowProgram(const std::string& path);
