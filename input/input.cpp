// Stand-ins until input injection is built: input is ignored.
#include "input/input.h"

void handleInputMessage(const nlohmann::json&) {}
void onInputChannelMessage(const rtc::Message&) {}
void releaseHeldInput() {}
void setDryInput(bool) {}
void setInputRect(int, int, int, int) {}
