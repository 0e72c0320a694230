// What a window manager does to our windows, for the tests that drive the window mode, and pictures of
// what they show.
#pragma once

#include "support/xvfb.h"
#include "ui/ui_client.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct _XDisplay; // Xlib's Display: its macros stay out of the tests that include this

namespace uitest {

// The window manager's close: WM_DELETE_WINDOW sent to the window's owner. Once this returns, the
// X server has queued it for the owner ahead of anything sent later.
bool closeLikeAWindowManager(const std::string& display, unsigned long window);

// An XSETTINGS manager on the display for as long as it lives, publishing these integer settings,
// as a desktop's settings daemon does; GTK programs started meanwhile read them at their start.
class XSettings {
public:
    XSettings(const std::string& display, const std::vector<std::pair<std::string, int>>& settings);
    ~XSettings();
    XSettings(const XSettings&) = delete;
    XSettings& operator=(const XSettings&) = delete;
    explicit operator bool() const { return owner_ != 0; }

private:
    _XDisplay* x_ = nullptr;
    unsigned long owner_ = 0;
};

// Whether the window's Motif hints leave the window manager's close to it (no hints: they do).
bool offersClose(const std::string& display, unsigned long window);

// A fresh folder made TOVREX_ROOT, whose console session is our own account on this display.
std::string rootWithOwnSession(const std::string& display);
// Where a window is and how big: x, y, width, height (-1 each when unknown).
std::vector<int> windowGeometry(const testsupport::Xvfb& xvfb, unsigned long window);

// The program's next report that is not of the kind skipped; an empty one after 20 s.
// Inline: the tests that never start the program need not link its client.
inline UiEvent nextEvent(UiProgram& program, const std::string& skipped = "") {
    UiEvent event;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (program.next(event, deadline) == UiProgram::Wait::Event)
        if (event.event != skipped) return event;
    return {};
}

inline std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

struct Colour {
    int r, g, b;
};

// A window as the X server has it, one RGB triple a pixel.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;

    bool empty() const { return width == 0; }
    // Pixels of the rectangle (clipped to the picture) within tolerance of the colour on each channel.
    int count(int x, int y, int w, int h, Colour colour, int tolerance = 0) const;
    // Pixels of the rectangle that are not white.
    int inked(int x, int y, int w, int h) const;
};

// The window's picture (import); empty when it cannot be taken.
Picture pictureOf(const testsupport::Xvfb& xvfb, unsigned long window);
// The same picture as a PNG file, for a person to look at.
bool savePicture(const testsupport::Xvfb& xvfb, unsigned long window, const std::string& file);

} // namespace uitest
