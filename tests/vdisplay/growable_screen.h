// An Xvfb whose screen can grow: its framebuffer only grows up to the size it started with, so it starts
// at 2560x1440 and is made 1280x720 with a mode of our own. Shrinking with --fb alone, below the output's
// mode, fails on Xvfb. -noreset keeps that mode when the last client leaves; -br makes the desktop black.
#pragma once

#include "support/xvfb.h"

#include <stdexcept>
#include <string>

namespace testsupport {

constexpr int smallWidth = 1280, smallHeight = 720;

class GrowableScreen : public Xvfb {
public:
    GrowableScreen() : Xvfb("2560x1440x24", {"-noreset", "-br"}) {
        const bool small =
            run({"xrandr", "--newmode", "tovrex-small", "74.48", "1280", "1336", "1472", "1664", "720", "721",
                 "724", "746"}) == 0 &&
            run({"xrandr", "--addmode", "screen", "tovrex-small"}) == 0 &&
            run({"xrandr", "--output", "screen", "--mode", "tovrex-small", "--fb", "1280x720"}) == 0;
        if (!small) throw std::runtime_error("the screen could not be made 1280x720");
    }

    // "WxH" of the screen now.
    std::string size() const {
        // "Screen 0: minimum 1 x 1, current 1280 x 720, maximum 2560 x 1440"
        const std::string text = output({"xrandr", "--current"});
        const auto at = text.find("current ");
        const auto end = text.find(',', at);
        if (at == std::string::npos || end == std::string::npos) return {};
        std::string size = text.substr(at + 8, end - at - 8);
        const auto x = size.find(" x ");
        return x == std::string::npos ? size : size.replace(x, 3, "x");
    }

    // The monitors' lines of xrandr --listmonitors.
    std::string monitors() const { return output({"xrandr", "--listmonitors"}); }
};

} // namespace testsupport
