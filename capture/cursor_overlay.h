// The X cursor drawn into a grabbed picture (no X grab contains the cursor).
#pragma once

#include "capture/x11_display.h"

#include <cstdint>
#include <vector>

class CursorOverlay {
public:
    // Reads the current cursor (XFixes); true when its image or position differs from the last read.
    // False, with nothing changed, when the cursor cannot be read.
    bool refresh(XConnection& x);
    // Blends the last read cursor into a picture whose top-left is at (originX, originY) on the screen.
    // With saveUnder, the covered pixels are kept so that restore() can put them back.
    void draw(uint8_t* pixels, int width, int height, int originX, int originY, bool saveUnder);
    // Puts back what the last draw with saveUnder covered.
    void restore();

private:
    bool known = false;
    bool extensionChecked = false;
    bool available = false;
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
