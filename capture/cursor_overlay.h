// The X cursor drawn into a grabbed picture (no X grab contains the cursor).
#pragma once

#include "capture/x11_display.h"

#include <X11/extensions/Xfixes.h>

#include <cstdint>
#include <memory>
#include <vector>

// The top-left width x height pixels of a cursor image (at most its own size) as premultiplied ARGB.
std::vector<uint32_t> cursorImagePixels(const XFixesCursorImage& cursor, int width, int height);

// Reads the cursor image. The SECURITY extension refuses the image of a cursor whose owner has
// disconnected (xsetroot, say) to every client but the one that has since taken the owner's client
// slot. A refused read opens further connections, each held so that the next takes another slot, up
// to a small limit; the one that reads the cursor is kept for later reads, the rest are closed.
class CursorImageReader {
public:
    // The current cursor (free with XFree), or null when no connection can read it.
    XFixesCursorImage* read(XConnection& x);
    // How many further connections one refused read may open.
    static constexpr int maxExtraConnections = 8;

private:
    std::unique_ptr<XConnection> kept;
};

class CursorOverlay {
public:
    // Reads the current cursor; true when its image or position differs from the last read. The image
    // (XFixes) is fetched only at the first read and after the server told of another cursor; otherwise
    // the pointer's position is asked. An image that cannot be read leaves the last one in place (and is
    // not asked for again until the next change); the position is updated all the same.
    bool refresh(XConnection& x);
    // Takes this overlay's events (cursor changes) off the connection: every round, also while nothing
    // is drawn or grabbed, so that the server does not queue them without end.
    void takeEvents(XConnection& x);
    // An event a grabber read off the connection: a cursor change makes the next read fetch the image.
    void noteEvent(const XEvent& event);
    // Blends the last read cursor into a picture whose top-left is at (originX, originY) on the screen.
    // With saveUnder, the covered pixels are kept so that restore() can put them back.
    void draw(uint8_t* pixels, int width, int height, int originX, int originY, bool saveUnder);
    // Puts back what the last draw with saveUnder covered.
    void restore();

private:
    // Fetches the image; false (the image as it was) when it cannot be read.
    bool fetchImage(XConnection& x, bool& changed);

    CursorImageReader reader;
    bool tried = false; // an image was asked for on this connection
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
