// The "message" window kind of the window mode (ui_protocol.h): a box with one button; "set" is setBox.
#pragma once

#include "ui/ui_program.h"

GtkWidget* showMessage(const nlohmann::json& message);
