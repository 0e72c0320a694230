// The X cursor drawn into a grabbed picture (no X grab contains the cursor).
#pragma once

#include "capture/x11_display.h"

#include <X11/extensions/Xfixes.h>

#include <cstdint>
#include <vector>

// The top-left width x height pixels of a cursor image (at most its own size) as premultiplied ARGB.
std::vector<uint32_t> cursorImagePixels(const XFixesCursorImage& cursor, int width, int height);

class CursorOverlay {
public:
    // Reads the current cursor; true when its image or position differs from the last read. False, with
    // nothing changed, when the cursor cannot be read. The image (XFixes) is fetched only at the first
    // read and after the server told of another cursor; otherwise the pointer's position is asked.
    bool refresh(XConnection& x);
    // Takes this overlay's events (cursor changes) off the connection, also while nothing is drawn.
    void takeEvents(XConnection& x);
    // An event a grabber read off the connection: a cursor change makes the next read fetch the image.
    void noteEvent(const XEvent& event);
    // Blends the last read cursor into a picture whose top-left is at (originX, originY) on the screen.
    // With saveUnder, the covered pixels are kept so that restore() can put them back.
    void draw(uint8_t* pixels, int width, int height, int originX, int originY, bool saveUnder);
    // Puts back what the last draw with saveUnder covered.
    void restore();

private:
    bool known = false;
    bool extensionChecked = false;
    bool available = false;
    int cursorEvent = -1;   // the XFixes cursor-change event type
    bool imageStale = true; // the server told of another cursor since the image was fetched
    unsigned long serial = 0;
    int screenX = -1, screenY = -1;
    int hotX = 0, hotY = 0;
    int cursorWidth = 0, cursorHeight = 0;
    std::vector<uint32_t> image; // premultiplied ARGB

    uint8_t* savedPicture = nullptr;
    int savedStride = 0;
    int savedX = 0, savedY = 0, savedWidth = 0, savedHeight = 0;
    std::vector<uint8_t> saved;
};
