// The "message" window kind of tovrex-ui (ui_protocol.h): a box with one button.
#pragma once

#include "ui/ui_program.h"

GtkWidget* showMessage(const nlohmann::json& message);
void setMessage(GtkWidget* window, const std::string& control, const std::string& text);
