#pragma once

#include "rtc/common.h"

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

// The ended flag of the session a message belongs to: a message whose session has ended by the time
// the injector reaches it is dropped, so nothing of one viewer is injected after its release.
using InputOwner = std::shared_ptr<const std::atomic<bool>>;

// One input message ("mm", "md", "mu", "wh", "kd", "ku", "txt"); anything else is ignored. Messages of
// both roads are queued in arrival order for the one injector thread; the call does not wait for them.
void handleInputMessage(const InputOwner& owner, const nlohmann::json& message);
// The same from JSON text (the server's "input" data as compact text, the data channel's messages).
void handleInputMessage(const InputOwner& owner, const std::string& text);
void onInputChannelMessage(const InputOwner& owner, const rtc::Message& message);
// Messages that belong to no session (tests, the benchmark): never dropped.
void handleInputMessage(const nlohmann::json& message);
void handleInputMessage(const std::string& text);
void handleInputMessage(const char* text);
void onInputChannelMessage(const rtc::Message& message);
// Drops queued text, stops the text being typed, then lets go of every held key and button after the
// events queued before it; returns once that is done.
void releaseHeldInput();
void setDryInput(bool dry);
// The rectangle, in virtual-screen pixels, that the viewer's mouse fractions refer to.
void setInputRect(int left, int top, int width, int height);
