// The window modes of the program file: "--ui --fd=N", the windows the host asks for over the
// socket it handed down as descriptor N, and "--chat-ui <base>", the chat window (ui_protocol.h).
// Each runs in a process of its own, started from the host's program file, and only these modes
// initialise GTK.
#pragma once

#include <optional>

// The mode's exit code; none when the arguments name no window mode.
std::optional<int> runWindowMode(int argc, char** argv);
