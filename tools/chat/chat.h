#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

void handleChatMessage(const nlohmann::json& message);
void sendChatHistory();
void openChat(const std::string& account);
void closeChat();
void setEndSessionHandler(std::function<void()> handler);
void addChatSystemNote(const std::string& text);
bool chatExists();

// The chat window process ("--chat-ui" with the pipe base).
int runChatUiProcess(const std::string& pipeBase);
