#include "capture/capture.h"
#include "capture/cursor_overlay.h"
#include "capture/pixel_format.h"
#include "capture/x11_display.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <strings.h>

namespace {

// MIT-SHM is not tried before this steady-clock time (milliseconds) after it failed to deliver a picture.
std::atomic<uint64_t> shmRetryAfter{0};

uint64_t steadyMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The screen's pixels as an image of the server's format holds them. Any TrueColor visual is read;
// blue, green, red, unused in 32 bits is taken as it is.
PixelConverter converterFor(XConnection& x, const XImage& image) {
    Visual* visual = DefaultVisual(x.display, x.screen());
    PixelFormat format{image.depth,
                       image.bits_per_pixel,
                       static_cast<uint32_t>(visual->red_mask),
                       static_cast<uint32_t>(visual->green_mask),
                       static_cast<uint32_t>(visual->blue_mask),
                       image.byte_order == MSBFirst};
    PixelConverter converter(format);
    if (visual->c_class != TrueColor || !converter.usable())
        throw std::runtime_error("unsupported X screen format (depth " + std::to_string(image.depth) + ")");
    return converter;
}

// A failure to deliver the first picture, after which MIT-SHM rests for a while.
struct FirstPictureFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace

ScreenCapture::ScreenCapture(const Rect& area) : rect(area) {
    width = (area.right - area.left) & ~1;
    height = (area.bottom - area.top) & ~1;
    if (width <= 0 || height <= 0) throw std::runtime_error("empty capture area");
    bitmap.assign(static_cast<std::size_t>(width) * height * 4, 0);
    pixels = bitmap.data();
}

ScreenCapture::~ScreenCapture() = default;

// ---- XGetImage ----

struct GdiCapture::State {
    CaptureConnection x;
    XImage* image = nullptr;
    std::optional<PixelConverter> converter;
    std::vector<uint8_t> raw; // the server's pixels, when they need converting
    CursorOverlay cursor;
    ~State() {
        if (image) {
            image->data = nullptr; // the pixels are ours
            XDestroyImage(image);
        }
    }
};

GdiCapture::GdiCapture(const Rect& area) : ScreenCapture(area) {}

GdiCapture::~GdiCapture() = default;

GrabStatus GdiCapture::capture() {
    if (!state) {
        try {
            auto fresh = std::make_unique<State>();
            XConnection& x = fresh->x;
            Visual* visual = DefaultVisual(x.display, x.screen());
            const int depth = DefaultDepth(x.display, x.screen());
            // Straight into the bitmap when the server's pixels already are in its order.
            fresh->image = XCreateImage(x.display, visual, depth, ZPixmap, 0,
                                        reinterpret_cast<char*>(bitmap.data()), width, height, 32, width * 4);
            if (!fresh->image) throw std::runtime_error("XCreateImage failed");
            fresh->converter = converterFor(x, *fresh->image);
            if (!fresh->converter->isBgrx() || fresh->image->bytes_per_line != width * 4) {
                fresh->image->data = nullptr;
                XDestroyImage(fresh->image);
                fresh->image =
                    XCreateImage(x.display, visual, depth, ZPixmap, 0, nullptr, width, height, 32, 0);
                if (!fresh->image) throw std::runtime_error("XCreateImage failed");
                fresh->converter = converterFor(x, *fresh->image);
                fresh->raw.resize(static_cast<std::size_t>(fresh->image->bytes_per_line) * height);
                fresh->image->data = reinterpret_cast<char*>(fresh->raw.data());
            }
            state = std::move(fresh);
        } catch (const std::exception& error) {
            return fail(error.what());
        }
    }
    XConnection& x = state->x;
    if (x.lost) return fail("X connection lost");
    takeXError();
    XImage* got = XGetSubImage(x.display, x.root(), rect.left, rect.top, width, height, AllPlanes, ZPixmap,
                               state->image, 0, 0);
    int error = takeXError();
    if (x.lost) return fail("X connection lost");
    errorCode = got ? 0 : (error ? error : 1);
    if (got && !state->raw.empty())
        state->converter->convert(state->raw.data(), static_cast<std::size_t>(state->image->bytes_per_line),
                                  width, height, bitmap.data());
    pixels = bitmap.data();
    state->cursor.takeEvents(x);
    if (drawCursor) {
        state->cursor.refresh(x);
        state->cursor.draw(pixels, width, height, rect.left, rect.top, false);
    }
    if (errorCode) return GrabStatus::error;
    if (previousPicture.size() == bitmap.size() &&
        std::memcmp(previousPicture.data(), bitmap.data(), bitmap.size()) == 0)
        return GrabStatus::unchanged;
    previousPicture = bitmap;
    return GrabStatus::ok;
}

void GdiCapture::idle() {
    if (state) state->cursor.takeEvents(state->x);
}

// ---- MIT-SHM ----

namespace {

class ShmCapture : public ScreenCapture {
public:
    explicit ShmCapture(const Rect& area) : ScreenCapture(area) {
        bitmap.clear(); // the pictures live in the shared segments
        bitmap.shrink_to_fit();
        pixels = nullptr;
        int major = 0, minor = 0;
        Bool sharedPixmaps = False;
        bool shm = x.firstExtensionRequest(
            [&](Display* display) { return XShmQueryVersion(display, &major, &minor, &sharedPixmaps); });
        if (!shm) throw std::runtime_error("MIT-SHM unavailable on this display");
        // Like desktop duplication, only one whole monitor (or a one-monitor screen) is served.
        bool matches = false;
        for (const MonitorInfo& monitor : listMonitorsOn(x))
            matches = matches || monitor.rect == rect;
        if (!matches) throw std::runtime_error("no MIT-SHM output for this rectangle");
        for (int i = 0; i < 2; ++i)
            attach(segments[i]);
        if (!converter->isBgrx()) bitmap.assign(static_cast<std::size_t>(width) * height * 4, 0);
        // Damage reports tell a still screen without grabbing and comparing it (like a present time).
        int damageError = 0;
        bool haveDamage = x.firstExtensionRequest(
            [&](Display* display) { return XDamageQueryExtension(display, &damageEvent, &damageError); });
        if (haveDamage) {
            damage = XDamageCreate(x.display, x.root(), XDamageReportNonEmpty);
            XSync(x.display, False);
            if (takeXError()) damage = 0;
        }
        takeXError();
        if (!XShmGetImage(x.display, x.root(), segments[0].image, rect.left, rect.top, AllPlanes)) {
            int error = takeXError();
            if (x.lost) throw std::runtime_error("X connection lost");
            throw FirstPictureFailed(formatFailure("first XShmGetImage", static_cast<unsigned long>(error)));
        }
        shown = 0;
        pixels = picture(0);
        initialPicturePending = true;
    }

    ~ShmCapture() override {
        if (x.lost) return;
        for (Segment& segment : segments)
            if (segment.attached) XShmDetach(x.display, &segment.info);
        XSync(x.display, False);
        takeXError();
    }

    const char* name() const override { return "X11 SHM"; }

    // The damage report stays queued (one until the next grab subtracts it); cursor changes would not.
    void idle() override { cursor.takeEvents(x); }

    GrabStatus capture() override {
        if (x.lost) return fail("X connection lost");
        cursor.restore(); // the shown picture is clean again
        bool changed = initialPicturePending;
        initialPicturePending = false;
        // Without damage reports every round grabs; with them only a round after drawing somewhere on the
        // screen. The comparison stops at the first difference, and keeps drawing elsewhere (another
        // monitor) from counting as a change.
        bool grab = !damage || takeDamage();
        if (x.lost) return fail("X connection lost");
        if (grab) {
            if (damage)
                XDamageSubtract(x.display, damage, 0, 0); // before the grab: later drawing reports again
            if (!grabInto(1 - shown)) return fail(formatFailure("XShmGetImage", errorCode));
            changed = changed || std::memcmp(frame(1 - shown), frame(shown), frameBytes()) != 0;
            if (changed) shown = 1 - shown;
        }
        errorCode = 0;
        pixels = picture(shown, changed);
        bool cursorSwitched = drawCursor != cursorWasDrawn;
        cursorWasDrawn = drawCursor;
        bool moved = false;
        cursor.takeEvents(x);
        if (drawCursor) {
            moved = cursor.refresh(x);
            cursor.draw(pixels, width, height, rect.left, rect.top, true);
        }
        return changed || moved || cursorSwitched ? GrabStatus::ok : GrabStatus::unchanged;
    }

private:
    struct Segment {
        XShmSegmentInfo info{};
        XImage* image = nullptr;
        bool attached = false;
        ~Segment() {
            if (image) {
                image->data = nullptr;
                XDestroyImage(image);
            }
            if (info.shmaddr) shmdt(info.shmaddr);
        }
    };

    bool grabInto(int index) {
        takeXError();
        if (XShmGetImage(x.display, x.root(), segments[index].image, rect.left, rect.top, AllPlanes))
            return true;
        int error = takeXError();
        errorCode = error ? error : 1;
        return false;
    }

    // True when damage was reported since the last call; reads every event waiting on the connection.
    bool takeDamage() {
        bool damaged = false;
        while (!x.lost && XPending(x.display) > 0) {
            XEvent event;
            XNextEvent(x.display, &event);
            damaged = damaged || event.type == damageEvent + XDamageNotify;
            cursor.noteEvent(event);
        }
        return damaged;
    }

    // The server's pixels of one segment.
    std::size_t frameBytes() const {
        return static_cast<std::size_t>(segments[0].image->bytes_per_line) * height;
    }
    uint8_t* frame(int i) const { return reinterpret_cast<uint8_t*>(segments[i].image->data); }
    // The picture of one segment in our order: the segment itself, or the bitmap it is converted into.
    uint8_t* picture(int i, bool fresh = true) {
        if (converter->isBgrx()) return frame(i);
        if (fresh)
            converter->convert(frame(i), static_cast<std::size_t>(segments[i].image->bytes_per_line), width,
                               height, bitmap.data());
        return bitmap.data();
    }

    void attach(Segment& segment) {
        segment.image = XShmCreateImage(x.display, DefaultVisual(x.display, x.screen()),
                                        DefaultDepth(x.display, x.screen()), ZPixmap, nullptr, &segment.info,
                                        width, height);
        if (!segment.image) throw std::runtime_error("XShmCreateImage failed");
        if (!converter) converter = converterFor(x, *segment.image);
        if (converter->isBgrx() && segment.image->bytes_per_line != width * 4)
            throw std::runtime_error("XShmCreateImage failed");
        segment.info.shmid = shmget(IPC_PRIVATE, frameBytes(), IPC_CREAT | 0600);
        if (segment.info.shmid < 0) throw FirstPictureFailed("first shmget failed");
        void* address = shmat(segment.info.shmid, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(segment.info.shmid, IPC_RMID, nullptr);
            throw FirstPictureFailed("first shmat failed");
        }
        segment.info.shmaddr = static_cast<char*>(address);
        segment.image->data = segment.info.shmaddr;
        segment.info.readOnly = False;
        takeXError();
        bool ok = XShmAttach(x.display, &segment.info);
        XSync(x.display, False);
        int error = takeXError();
        // Marked for removal now, so the segment goes away with the last detach whatever happens.
        shmctl(segment.info.shmid, IPC_RMID, nullptr);
        if (x.lost) throw std::runtime_error("X connection lost");
        if (!ok || error)
            throw FirstPictureFailed(formatFailure("first XShmAttach", static_cast<unsigned long>(error)));
        segment.attached = true;
    }

    CaptureConnection x;
    std::optional<PixelConverter> converter;
    Segment segments[2];
    int shown = 0;
    bool initialPicturePending = false;
    bool cursorWasDrawn = true;
    CursorOverlay cursor;
    Damage damage = 0;
    int damageEvent = 0;
};

bool captureForcedToXGetImage() {
    const char* value = std::getenv("TOVREX_CAPTURE");
    return value && std::strlen(value) < 16 && strcasecmp(value, "gdi") == 0;
}

} // namespace

std::unique_ptr<ScreenCapture> makeShmCapture(const Rect& area) {
    return std::make_unique<ShmCapture>(area);
}

std::unique_ptr<ScreenCapture> createScreenCapture(const Rect& area) {
    if (!captureForcedToXGetImage() && steadyMs() >= shmRetryAfter.load()) {
        try {
            return makeShmCapture(area);
        } catch (const FirstPictureFailed&) {
            // A grabber that could not deliver its first picture is not tried again for a minute.
            shmRetryAfter.exchange(steadyMs() + 60000);
        } catch (const std::exception&) {
        }
    }
    return std::make_unique<GdiCapture>(area);
}

// ---- test pattern ----

void drawTestPattern(ScreenCapture& surface, int64_t n) {
    static const uint8_t bars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                       {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
    const int64_t width = surface.width, height = surface.height;
    if (width <= 0 || height <= 0 || !surface.pixels) return;
    if (n < 0) n = 0;
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    uint8_t* pixels = surface.pixels;
    // 64-bit throughout: the picture counter of a stream that runs for weeks stays in range.
    const int64_t shift = (8 * (n % width)) % width;
    for (int64_t x = 0; x < width; ++x) {
        const uint8_t* colour = bars[((shift + x) % width) * 8 / width];
        uint8_t* out = pixels + x * 4;
        out[0] = colour[0];
        out[1] = colour[1];
        out[2] = colour[2];
        out[3] = 255;
    }
    for (int64_t y = 1; y < height; ++y)
        std::memcpy(pixels + y * stride, pixels, stride);
    const int64_t side = height / 6;
    if (side == 0) return;
    const int64_t range = height - side;
    const int64_t t = range > 0 ? (6 * (n % (2 * range))) % (2 * range) : 0;
    const int64_t top = t <= range ? t : 2 * range - t;
    const int64_t left = width / 2 - side / 2;
    const int64_t from = std::max<int64_t>(left, 0), to = std::min<int64_t>(left + side, width);
    for (int64_t y = top; y < top + side && y < height; ++y)
        if (to > from)
            std::memset(pixels + y * stride + from * 4, 128, static_cast<std::size_t>(to - from) * 4);
}
