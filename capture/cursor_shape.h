// The cursor's shape for a viewer that draws the cursor itself.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <set>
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

// Tells the cursors a person sees apart in the server's stream of cursors. An animated cursor shows
// as its own blank cursor (serial 0, or named and blank) and then its frames: unnamed cursors with a
// serial each, repeated in a cycle. The frames belong to the animation until a named cursor comes, or,
// once the cycle has come round, a serial outside it.
class CursorSequence {
public:
    // The next cursor the server showed; startsAnimation when its image showed it named and blank. The
    // same cursor seen twice in a row (its event, then its image) counts once.
    void observe(unsigned long serial, unsigned long name, bool startsAnimation = false);
    // The cursor as a person sees it: a static cursor's serial, or one value for a whole animation.
    uint64_t identity() const { return current; }
    // The current cursor is an animation's own blank cursor, before its first frame.
    bool atAnimationStart() const { return atStart; }
    // The current cursor is an animation or one of its frames.
    bool inAnimation() const { return animating; }

    // Frames learnt at most: a longer run of new unnamed cursors is no cycle.
    static constexpr std::size_t maxFrames = 1024;

private:
    bool seen = false;
    unsigned long lastSerial = 0, lastName = 0;
    bool animating = false, atStart = false, cycleLearnt = false;
    std::set<unsigned long> cycle;
    uint64_t animations = 0;
    uint64_t current = 0;
};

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
    // image is fetched from the server only when it was told of another cursor as a person sees it
    // (not of an animation's next frame), or on force.
    nlohmann::json next(bool force);
    // Reads the server's cursor events in a round that does not report, so that they do not pile up.
    void idle();
    // How many cursor images were fetched from the server so far.
    int imageFetches() const { return fetches; }

private:
    struct Watch;
    std::unique_ptr<Watch> watch;
    int fetches = 0;
    bool shapeReported = false;
    bool lastCursorHidden = false;
    uint64_t lastCursorIdentity = 0;
    CursorSequence sequence;
};
