// What a window manager does to our windows, for the tests that drive tovrex-ui.
#pragma once

#include <string>

namespace uitest {

// The window manager's close: WM_DELETE_WINDOW sent to the window's owner. Once this returns, the
// X server has queued it for the owner ahead of anything sent later.
bool closeLikeAWindowManager(const std::string& display, unsigned long window);

inline std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

} // namespace uitest
