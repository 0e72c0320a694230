// Drawing on the X server of $DISPLAY, for tests that check what a grabber sees.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

// Puts an image onto the root window at (x, y), waits until the server has it, and frees the image
// (not its pixels).
inline void putOnRoot(Display* d, XImage* image, int x, int y) {
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XPutImage(d, DefaultRootWindow(d), gc, image, 0, 0, x, y, image->width, image->height);
    XSync(d, False);
    image->data = nullptr;
    XDestroyImage(image);
    XFreeGC(d, gc);
}

// Paints BGRA pixels onto the root window at (x, y).
inline void paintRoot(int x, int y, int width, int height, std::vector<uint8_t> bgra) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) throw std::runtime_error("XOpenDisplay failed");
    XImage* image =
        XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), DefaultDepth(d, DefaultScreen(d)), ZPixmap, 0,
                     reinterpret_cast<char*>(bgra.data()), width, height, 32, width * 4);
    putOnRoot(d, image, x, y);
    XCloseDisplay(d);
}

// A picture whose every pixel tells its own position.
inline std::vector<uint8_t> positionPattern(int width, int height, int seed = 0) {
    std::vector<uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            p[0] = static_cast<uint8_t>(x * 7 + seed);
            p[1] = static_cast<uint8_t>(y * 13 + x / 256);
            p[2] = static_cast<uint8_t>((x ^ y) + seed * 3);
            p[3] = 0;
        }
    return pixels;
}

inline void warpPointer(int x, int y) {
    Display* d = XOpenDisplay(nullptr);
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    XSync(d, False);
    XCloseDisplay(d);
}

// Paints BGRA pixels onto the root window at (0, 0) whatever the screen's TrueColor format: each
// channel keeps its top bits.
inline void paintRootAnyDepth(int width, int height, const std::vector<uint8_t>& bgra) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) throw std::runtime_error("XOpenDisplay failed");
    Visual* visual = DefaultVisual(d, DefaultScreen(d));
    XImage* image =
        XCreateImage(d, visual, DefaultDepth(d, DefaultScreen(d)), ZPixmap, 0, nullptr, width, height, 32, 0);
    std::vector<char> data(static_cast<std::size_t>(image->bytes_per_line) * height);
    image->data = data.data();
    auto place = [](uint8_t value, unsigned long mask) {
        const int shift = __builtin_ctzl(mask), bits = __builtin_popcountl(mask);
        const unsigned long v =
            bits >= 8 ? static_cast<unsigned long>(value) << (bits - 8) : value >> (8 - bits);
        return v << shift;
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
            XPutPixel(image, x, y,
                      place(p[2], visual->red_mask) | place(p[1], visual->green_mask) |
                          place(p[0], visual->blue_mask));
        }
    putOnRoot(d, image, 0, 0);
    XCloseDisplay(d);
}
