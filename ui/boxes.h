// Boxes of the window mode on the console session's display, for the modes that show nothing else. Each
// waits for the person as long as it takes: such a box has no time-out.
#pragma once

#include <string>

// An OK box; icon is "info", "warning" or "error". False when no box could be shown.
bool messageBox(const std::string& title, const std::string& text, const std::string& icon);
// A yes/no question whose default is No; true only for Yes.
bool askYesNo(const std::string& title, const std::string& text);
