// The cursor's shape for a viewer that draws the cursor itself.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <vector>

// The largest cursor sent, in pixels each way.
inline constexpr int maxCursorSide = 256;

// A cursor rendered once on black and once on white (width x height pixels of blue, green, red and an
// unused byte) as straight-alpha BGRA. Pixels that invert the screen under them become opaque black,
// and the transparent pixels touching them (diagonally too) opaque white.
std::vector<uint8_t> cursorPixelsFromRenderings(int width, int height, const std::vector<uint8_t>& onBlack,
                                                const std::vector<uint8_t>& onWhite);

// The two renderings of a premultiplied ARGB image (one value per pixel, as XFixes gives it). A colour
// above its alpha, which premultiplied values cannot be, counts as equal to it.
void renderPremultiplied(const std::vector<uint32_t>& argb, std::vector<uint8_t>& onBlack,
                         std::vector<uint8_t>& onWhite);

// A PNG file (8-bit RGBA) of width x height straight-alpha BGRA pixels, top row first; false when
// libpng fails.
bool encodePng(int width, int height, const std::vector<uint8_t>& bgra, std::vector<uint8_t>& png);

// The screen's scale from the X resource database text: Xft.dpi / 96, or 1.0 without a usable value.
double scaleFromResources(const char* resources);

// Watches the X cursor on its own connection to $DISPLAY (opened at the first call, again after the
// server went away) and makes the cursor-shape messages. Used by one thread.
class CursorShapeReporter {
public:
    CursorShapeReporter();
    ~CursorShapeReporter();
    CursorShapeReporter(const CursorShapeReporter&) = delete;
    CursorShapeReporter& operator=(const CursorShapeReporter&) = delete;

    // The message when the cursor changed since the last report (or force is set, or nothing was
    // reported yet); null when there is nothing to send or the image cannot be made. The cursor's
    // image is fetched from the server only when it was told the cursor changed, or on force.
    nlohmann::json next(bool force);
    // How many cursor images were fetched from the server so far.
    int imageFetches() const { return fetches; }

private:
    struct Watch;
    std::unique_ptr<Watch> watch;
    int fetches = 0;
    bool shapeReported = false;
    bool lastCursorHidden = false;
    unsigned long lastCursorSerial = 0;
};
