// Stand-ins until the chat is built.
#include "app/not_built.h"
#include "tools/chat/chat.h"

void handleChatMessage(const nlohmann::json&) {}
void sendChatHistory() {}
void openChat(const std::string&) {}
void closeChat() {}
void setEndSessionHandler(std::function<void()>) {}
void addChatSystemNote(const std::string&) {}
bool chatExists() { return false; }
int runChatUiProcess(const std::string&) { return modeNotBuilt("--chat-ui"); }
