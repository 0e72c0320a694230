// Stand-ins until the remote terminal is built.
#include "tools/terminal/terminal.h"

void handleTerminalMessage(const nlohmann::json&) {}
void closeTerminalForSession() {}
