#include "capture/cursor_shape.h"
#include "capture/capture.h"
#include "capture/cursor_overlay.h"
#include "platform/platform.h"
#include "platform/x11.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

std::vector<uint8_t> cursorPixelsFromRenderings(int width, int height, const std::vector<uint8_t>& onBlack,
                                                const std::vector<uint8_t>& onWhite) {
    if (width <= 0 || height <= 0) return {};
    const std::size_t count = static_cast<std::size_t>(width) * height;
    if (onBlack.size() < count * 4 || onWhite.size() < count * 4) return {};
    std::vector<uint8_t> out(count * 4, 0);
    std::vector<bool> inverting(count, false);
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t* k = &onBlack[i * 4];
        const uint8_t* w = &onWhite[i * 4];
        uint8_t* p = &out[i * 4];
        int d = ((w[0] + w[1] + w[2]) - (k[0] + k[1] + k[2])) / 3;
        if (d < -64) {
            // Inverts what lies under it: no colour shows that on every background.
            p[3] = 255;
            inverting[i] = true;
            continue;
        }
        const int alpha = 255 - std::max(d, 0);
        if (alpha == 0) continue;
        for (int c = 0; c < 3; ++c)
            p[c] = static_cast<uint8_t>(std::min(255, k[c] * 255 / alpha));
        p[3] = static_cast<uint8_t>(alpha);
    }
    // An outline keeps the black of the inverting pixels visible on a dark screen.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &out[(static_cast<std::size_t>(y) * width + x) * 4];
            if (p[3] != 0) continue;
            bool touches = false;
            for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, height - 1) && !touches; ++ny)
                for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, width - 1) && !touches; ++nx)
                    touches = inverting[static_cast<std::size_t>(ny) * width + nx];
            if (touches) std::memset(p, 255, 4);
        }
    return out;
}

void renderPremultiplied(const std::vector<uint32_t>& argb, std::vector<uint8_t>& onBlack,
                         std::vector<uint8_t>& onWhite) {
    onBlack.assign(argb.size() * 4, 0);
    onWhite.assign(argb.size() * 4, 0);
    for (std::size_t i = 0; i < argb.size(); ++i) {
        const unsigned alpha = argb[i] >> 24;
        for (int c = 0; c < 3; ++c) {
            const unsigned colour = std::min((argb[i] >> (8 * c)) & 0xFFu, alpha);
            onBlack[i * 4 + c] = static_cast<uint8_t>(colour);
            onWhite[i * 4 + c] = static_cast<uint8_t>(colour + 255 - alpha);
        }
    }
}

namespace {

void pngFailed(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

void pngWrite(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    try {
        out->insert(out->end(), data, data + size);
    } catch (...) {
        png_error(png, "out of memory");
    }
}

void pngFlush(png_structp) {}

} // namespace

bool encodePng(int width, int height, const std::vector<uint8_t>& bgra, std::vector<uint8_t>& png) {
    if (width <= 0 || height <= 0 || bgra.size() < static_cast<std::size_t>(width) * height * 4) return false;
    std::vector<png_bytep> rows(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
        rows[y] = const_cast<png_bytep>(&bgra[static_cast<std::size_t>(y) * width * 4]);
    png.clear();
    png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFailed, pngWarning);
    if (!writer) return false;
    png_infop info = png_create_info_struct(writer);
    if (!info || setjmp(png_jmpbuf(writer))) {
        png_destroy_write_struct(&writer, info ? &info : nullptr);
        png.clear();
        return false;
    }
    png_set_write_fn(writer, &png, pngWrite, pngFlush);
    png_set_IHDR(writer, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(writer, info);
    png_set_bgr(writer);
    png_write_image(writer, rows.data());
    png_write_end(writer, nullptr);
    png_destroy_write_struct(&writer, &info);
    return true;
}

namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

} // namespace

// Read by hand: Xlib's resource functions share unlocked tables between all threads of the process.
// The names that can give Xft's dpi, tighter bindings first (the tightest present wins).
double scaleFromResources(const char* resources) {
    if (!resources) return 1.0;
    static constexpr std::string_view names[] = {"Xft.dpi", "Xft*dpi", "*dpi"};
    std::string_view found;
    std::size_t foundRank = std::size(names);
    std::string_view text(resources);
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trimmed(line.substr(0, colon));
        for (std::size_t rank = 0; rank < foundRank; ++rank)
            if (name == names[rank]) {
                found = trimmed(line.substr(colon + 1));
                foundRank = rank;
            }
    }
    if (found.empty() || found.size() > 32) return 1.0;
    const std::string value(found);
    char* rest = nullptr;
    const double dpi = std::strtod(value.c_str(), &rest);
    if (rest == value.c_str() || *rest != '\0' || !std::isfinite(dpi) || dpi <= 0 || dpi > 9600) return 1.0;
    return dpi / 96.0;
}

void CursorSequence::observe(unsigned long serial, unsigned long name, bool startsAnimation) {
    if (seen && serial == lastSerial && name == lastName) return;
    seen = true;
    lastSerial = serial;
    lastName = name;
    if (serial == 0 || startsAnimation) {
        animating = atStart = true;
        cycleLearnt = false;
        cycle.clear();
        current = (uint64_t{1} << 63) | ++animations;
        return;
    }
    atStart = false;
    if (animating && name == None) {
        if (cycle.count(serial)) {
            cycleLearnt = true;
            return;
        }
        if (!cycleLearnt && cycle.size() < maxFrames) {
            cycle.insert(serial);
            return;
        }
    }
    animating = false;
    cycle.clear();
    current = serial;
}

struct CursorShapeReporter::Watch {
    XConnection x;
    CursorImageReader reader;
    bool available = false;
    int eventBase = 0;
    bool fetchNeeded = true;      // nothing fetched on this connection yet
    bool awaitingFrame = false;   // the last fetch showed an animation's own cursor, not a frame
    uint64_t fetchedIdentity = 0; // the cursor as a person sees it at the last fetch

    Watch() {
        if (!x) return;
        int errorBase = 0;
        available = x.firstExtensionRequest(
            [&](Display* display) { return XFixesQueryExtension(display, &eventBase, &errorBase); });
        if (!available) return;
        // The server tells us when the cursor changes: an unchanged one costs no image transfer.
        XFixesSelectCursorInput(x.display, x.root(), XFixesDisplayCursorNotifyMask);
        XSync(x.display, False);
        if (takeXError() || x.lost) available = false;
    }

    // Feeds every cursor the server told of since the last call, in order, to the sequence; whether
    // there was one. Sees every change the server made before this call.
    bool readEvents(CursorSequence& sequence) {
        XSync(x.display, False);
        bool any = false;
        while (!x.lost && XPending(x.display) > 0) {
            XEvent event;
            XNextEvent(x.display, &event);
            if (event.type == eventBase + XFixesCursorNotify) {
                const auto& notify = reinterpret_cast<const XFixesCursorNotifyEvent&>(event);
                sequence.observe(notify.cursor_serial, notify.cursor_name);
                any = true;
            }
        }
        takeXError();
        return any;
    }

    std::string resources() {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string text;
        // At most 256 KiB of resources: xrdb keeps them far smaller.
        if (XGetWindowProperty(x.display, RootWindow(x.display, 0), XA_RESOURCE_MANAGER, 0, 65536, False,
                               XA_STRING, &type, &format, &count, &after, &data) == Success &&
            data && type == XA_STRING && format == 8)
            text.assign(reinterpret_cast<const char*>(data), count);
        if (data) XFree(data);
        takeXError();
        return text;
    }
};

CursorShapeReporter::CursorShapeReporter() = default;
CursorShapeReporter::~CursorShapeReporter() = default;

void CursorShapeReporter::idle() {
    if (watch && watch->available && !watch->x.lost && watch->readEvents(sequence))
        watch->fetchNeeded = watch->fetchNeeded || watch->awaitingFrame;
}

nlohmann::json CursorShapeReporter::next(bool force) {
    if (!watch || !watch->x || watch->x.lost) {
        watch = std::make_unique<Watch>();
        sequence = {};
        // Serials of another connection (or server) say nothing about this one's cursors.
        force = force || shapeReported;
    }
    Watch& w = *watch;
    if (!w.available || w.x.lost) return nullptr;
    const bool told = w.readEvents(sequence);
    if (w.x.lost) return nullptr;
    if (!force && !w.fetchNeeded && !(told && w.awaitingFrame) && sequence.identity() == w.fetchedIdentity)
        return nullptr;

    std::unique_ptr<XFixesCursorImage, int (*)(void*)> cursor(w.reader.read(w.x), XFree);
    ++fetches;
    // A cursor whose image cannot be read is not asked for again until the next change.
    w.fetchNeeded = w.awaitingFrame = false;
    w.fetchedIdentity = sequence.identity();
    if (!cursor) return nullptr;

    const int width = cursor->width, height = cursor->height;
    const bool fits = width >= 1 && width <= maxCursorSide && height >= 1 && height <= maxCursorSide;
    // A blank cursor, of whatever size, is how X hides the pointer (unless it starts an animation).
    const std::size_t count = static_cast<std::size_t>(width) * height;
    const bool blank = std::all_of(cursor->pixels, cursor->pixels + count,
                                   [](unsigned long pixel) { return (pixel >> 24 & 0xFF) == 0; });
    // The image may be newer than the events read. A frame seen first here is left to its event, so
    // that the cycle is learnt in the server's order.
    const bool named = cursor->atom != None;
    const bool animationOwn = cursor->cursor_serial == 0 || (blank && named);
    if (named || animationOwn || !sequence.inAnimation())
        sequence.observe(cursor->cursor_serial, cursor->atom, animationOwn);
    w.fetchedIdentity = sequence.identity();
    if (animationOwn) {
        // Its first frame is what a person sees: fetched once the server tells of it.
        w.awaitingFrame = true;
        return nullptr;
    }
    const bool hidden = blank;
    const uint64_t identity = sequence.identity();
    const bool report =
        force || !shapeReported || hidden != lastCursorHidden || (!hidden && identity != lastCursorIdentity);
    if (!report) return nullptr;
    // Recorded before the image is made: a cursor whose image fails is not tried again while current.
    shapeReported = true;
    lastCursorHidden = hidden;
    lastCursorIdentity = identity;
    if (hidden) return {{"t", "cursor-shape"}, {"hidden", true}};
    if (!fits) return nullptr;

    std::vector<uint8_t> onBlack, onWhite, png;
    renderPremultiplied(cursorImagePixels(*cursor, width, height), onBlack, onWhite);
    const std::vector<uint8_t> pixels = cursorPixelsFromRenderings(width, height, onBlack, onWhite);
    if (!encodePng(width, height, pixels, png)) return nullptr;
    const std::string resources = w.resources();
    return {{"t", "cursor-shape"},
            {"png", base64Encode(png.data(), png.size())},
            {"w", width},
            {"h", height},
            {"hx", cursor->xhot},
            {"hy", cursor->yhot},
            {"scale", scaleFromResources(resources.c_str())}};
}

namespace {

// Only the capture thread asks; the memory of the last report lasts for the whole process. Never
// destroyed: its connection would close during exit, after the X lock it needs is gone.
CursorShapeReporter& processReporter() {
    static CursorShapeReporter* reporter = new CursorShapeReporter;
    return *reporter;
}

} // namespace

nlohmann::json makeCursorShapeMessage(bool force) {
    return processReporter().next(force);
}

void idleCursorShapeReporter() {
    processReporter().idle();
}
