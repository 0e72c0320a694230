#pragma once

#include "rtc/common.h"

#include <nlohmann/json.hpp>

void handleInputMessage(const nlohmann::json& message);
void onInputChannelMessage(const rtc::Message& message);
void releaseHeldInput();
void setDryInput(bool dry);
// The rectangle, in virtual-screen pixels, that the viewer's mouse fractions refer to.
void setInputRect(int left, int top, int width, int height);
