// The "launcher" window kind of the window mode (ui_protocol.h).
#pragma once

#include "ui/ui_program.h"

GtkWidget* showLauncher(const nlohmann::json& message);
void setLauncher(GtkWidget* window, const std::string& control, const std::string& text);
