#pragma once

#include <nlohmann/json.hpp>

void handleTerminalMessage(const nlohmann::json& message);
void closeTerminalForSession();
