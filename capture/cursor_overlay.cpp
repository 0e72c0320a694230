/*
 * Tracks the X cursor through XFixes and blends it into BGRA pictures in memory. Cursor events
 * only mark the stored image stale; refresh then fetches a new image, or asks just for the pointer
 * position, and draw works from what refresh stored without contacting the server. Reading goes
 * through CursorImageReader, which falls back to other connections when the given one gets no
 * image. A draw that saves what it covers pairs with restore, which needs the same picture memory
 * to be still there.
 */
#include "capture/cursor_overlay.h"

#include <algorithm>
#include <cstring>
#include <string>

// Xlib hands the pixels over as longs: 8 bytes each on 64-bit, the ARGB value in the low 32 bits.
std::vector<uint32_t> cursorImagePixels(const XFixesCursorImage& cursor, int width, int height) {
    // Neither side may exceed the cursor's own. Source rows advance by the cursor's full width, so
    // cropping 300 columns to 256 reads row 1 from pixel 300 and stores it from 256.
    std::vector<uint32_t> image(static_cast<std::size_t>(width) * height);
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col)
            image[static_cast<std::size_t>(row) * width + col] =
                static_cast<uint32_t>(cursor.pixels[static_cast<std::size_t>(row) * cursor.width + col]);
    return image;
}

namespace {

XFixesCursorImage* readOn(XConnection& x) {
    if (!x || x.lost) return nullptr;
    XFixesCursorImage* cursor = XFixesGetCursorImage(x.display);
    // A refused read leaves an X error behind; taking it here keeps it from being blamed on a
    // later request.
    takeXError();
    return cursor;
}

bool fixesOn(XConnection& x) {
    int eventBase = 0, errorBase = 0;
    return x && x.firstExtensionRequest(
                    [&](Display* display) { return XFixesQueryExtension(display, &eventBase, &errorBase); });
}

} // namespace

XFixesCursorImage* CursorImageReader::read(XConnection& x) {
    if (XFixesCursorImage* cursor = readOn(x)) return cursor;
    if (x.lost) return nullptr;
    if (kept)
        if (XFixesCursorImage* cursor = readOn(*kept)) return cursor;
    // The earlier connections stay open until the search ends, so that each new one takes another slot.
    std::vector<std::unique_ptr<XConnection>> held;
    // The kept connection has just failed too. Moving it here holds its slot during the search and
    // leaves kept empty if nothing succeeds.
    if (kept) held.push_back(std::move(kept));
    const std::string name = DisplayString(x.display);
    for (int i = 0; i < maxExtraConnections; ++i) {
        auto extra = std::make_unique<XConnection>(name);
        if (!fixesOn(*extra)) break;
        if (XFixesCursorImage* cursor = readOn(*extra)) {
            // Taken out of the search, this connection outlives the return, while those in held
            // close.
            kept = std::move(extra);
            return cursor;
        }
        held.push_back(std::move(extra));
    }
    return nullptr;
}

void CursorOverlay::noteEvent(const XEvent& event) {
    // Until refresh finds XFixes, cursorEvent is -1, which no event type equals.
    if (event.type == cursorEvent) imageStale = true;
}

void CursorOverlay::takeEvents(XConnection& x) {
    if (!available || x.lost) return;
    XEvent event;
    // Removes only cursor events and never waits; other types, such as damage reports, stay queued
    // for their reader.
    while (XCheckTypedEvent(x.display, cursorEvent, &event))
        imageStale = true;
}

bool CursorOverlay::refresh(XConnection& x) {
    if (!extensionChecked) {
        extensionChecked = true;
        int eventBase = 0, errorBase = 0;
        available = x.firstExtensionRequest(
            [&](Display* display) { return XFixesQueryExtension(display, &eventBase, &errorBase); });
        if (available) {
            cursorEvent = eventBase + XFixesCursorNotify;
            // Selected before the first fetch, so a change right after that fetch is still
            // reported.
            XFixesSelectCursorInput(x.display, x.root(), XFixesDisplayCursorNotifyMask);
        }
    }
    if (!available || x.lost) return false;
    takeEvents(x);
    bool changed = false;
    // A fetched image brings its position along, which saves the pointer query.
    bool placed = (!tried || imageStale) && fetchImage(x, changed);
    if (!placed) {
        Window rootReturn = 0, child = 0;
        int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
        unsigned mask = 0;
        const bool here = XQueryPointer(x.display, x.root(), &rootReturn, &child, &rootX, &rootY, &windowX,
                                        &windowY, &mask);
        takeXError();
        if (x.lost) return false;
        // A change the server made before that answer is in the queue by now.
        takeEvents(x);
        placed = imageStale && fetchImage(x, changed);
        // With the pointer on another screen, here is false and the last position stays.
        if (!placed && here) {
            changed = changed || rootX != screenX || rootY != screenY;
            screenX = rootX;
            screenY = rootY;
        }
    }
    return known && changed;
}

bool CursorOverlay::fetchImage(XConnection& x, bool& changed) {
    tried = true;
    // Cleared before the read, so an event taken afterwards marks the image stale again.
    imageStale = false;
    XFixesCursorImage* cursor = reader.read(x);
    if (!cursor) return false;
    if (!known || cursor->cursor_serial != serial) {
        cursorWidth = std::min<int>(cursor->width, 256);
        cursorHeight = std::min<int>(cursor->height, 256);
        image = cursorImagePixels(*cursor, cursorWidth, cursorHeight);
        changed = true;
    }
    // Compared before the fields below are overwritten.
    changed = changed || cursor->x != screenX || cursor->y != screenY || cursor->xhot != hotX ||
              cursor->yhot != hotY;
    known = true;
    serial = cursor->cursor_serial;
    screenX = cursor->x;
    screenY = cursor->y;
    hotX = cursor->xhot;
    hotY = cursor->yhot;
    XFree(cursor);
    return true;
}

void CursorOverlay::draw(uint8_t* pixels, int width, int height, int originX, int originY, bool saveUnder) {
    // Forgotten before the early returns, so a draw that covers nothing leaves restore nothing to
    // put back.
    if (saveUnder) savedPicture = nullptr;
    if (!known || cursorWidth <= 0 || cursorHeight <= 0) return;
    // With the pointer at 100, hotspot 4 and origin 98, left is -2: a 24-pixel-wide cursor covers
    // columns 0 to 21 and its first two columns are skipped.
    int left = screenX - hotX - originX;
    int top = screenY - hotY - originY;
    int x0 = std::max(left, 0), y0 = std::max(top, 0);
    int x1 = std::min(left + cursorWidth, width), y1 = std::min(top + cursorHeight, height);
    if (x0 >= x1 || y0 >= y1) return;
    std::size_t stride = static_cast<std::size_t>(width) * 4;
    if (saveUnder) {
        savedPicture = pixels;
        savedStride = static_cast<int>(stride);
        savedX = x0;
        savedY = y0;
        savedWidth = x1 - x0;
        savedHeight = y1 - y0;
        saved.resize(static_cast<std::size_t>(savedWidth) * savedHeight * 4);
        for (int y = y0; y < y1; ++y)
            std::memcpy(&saved[static_cast<std::size_t>(y - y0) * savedWidth * 4],
                        pixels + y * stride + x0 * 4, static_cast<std::size_t>(savedWidth) * 4);
    }
    for (int y = y0; y < y1; ++y) {
        uint8_t* out = pixels + y * stride + x0 * 4;
        const uint32_t* in = &image[static_cast<std::size_t>(y - top) * cursorWidth + (x0 - left)];
        for (int x = x0; x < x1; ++x, out += 4, ++in) {
            uint32_t argb = *in;
            unsigned alpha = argb >> 24;
            if (alpha == 0) continue;
            // Alpha 128 with colour 100 over 200 keeps 127: (200 * 127 + 127) / 255 gives 100, so
            // 200 is stored. Adding 127 rounds to nearest.
            unsigned keep = 255 - alpha;
            // Premultiplied: colour + under x (1 - alpha).
            out[0] = static_cast<uint8_t>(std::min(255u, (argb & 0xFF) + (out[0] * keep + 127) / 255));
            out[1] = static_cast<uint8_t>(std::min(255u, ((argb >> 8) & 0xFF) + (out[1] * keep + 127) / 255));
            out[2] =
                static_cast<uint8_t>(std::min(255u, ((argb >> 16) & 0xFF) + (out[2] * keep + 127) / 255));
        }
    }
}

void CursorOverlay::restore() {
    if (!savedPicture) return;
    for (int y = 0; y < savedHeight; ++y)
        std::memcpy(savedPicture + static_cast<std::size_t>(savedY + y) * savedStride + savedX * 4,
                    &saved[static_cast<std::size_t>(y) * savedWidth * 4],
                    static_cast<std::size_t>(savedWidth) * 4);
    // A second restore without a new saving draw does nothing.
    savedPicture = nullptr;
}
