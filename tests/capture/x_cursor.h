// Cursors on the X server of $DISPLAY, for tests of what the capture code sees of them.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrender.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

// Cursor files for `xsetroot -cursor` (X bitmaps, every bit set) in a folder of their own, removed
// with it. xsetroot is a client that sets the root's cursor and ends: its cursor outlives its owner.
class CursorFiles {
public:
    CursorFiles() {
        char pattern[] = "/tmp/tovrex-cursors-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        folder = pattern;
    }
    ~CursorFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    CursorFiles(const CursorFiles&) = delete;
    CursorFiles& operator=(const CursorFiles&) = delete;

    // A solid width x height bitmap with its hotspot at the top left; its path.
    std::string solid(int width, int height) {
        const std::string path = folder + "/" + std::to_string(width) + "x" + std::to_string(height) + ".xbm";
        std::ofstream out(path);
        out << "#define c_width " << width << "\n#define c_height " << height
            << "\n#define c_x_hot 0\n#define c_y_hot 0\nstatic unsigned char c_bits[] = {\n";
        const int bytes = (width + 7) / 8 * height;
        for (int i = 0; i < bytes; ++i)
            out << (i ? ", " : "") << "0xff";
        out << "};\n";
        return path;
    }

    std::string folder;
};

// A connection of the test's own that sets the root window's cursor (no window covers the root, so
// the root's cursor is the one shown). Its cursors live as long as it does.
class CursorSetter {
public:
    CursorSetter() : display(XOpenDisplay(nullptr)) {
        if (!display) throw std::runtime_error("XOpenDisplay failed");
    }
    ~CursorSetter() { XCloseDisplay(display); }

    // An ARGB cursor of premultiplied pixels, exactly as XFixes gives it back.
    Cursor argb(int width, int height, const std::vector<uint32_t>& pixels, int hotX, int hotY) {
        Window root = DefaultRootWindow(display);
        Pixmap pixmap = XCreatePixmap(display, root, width, height, 32);
        std::vector<uint32_t> data(pixels);
        XImage* image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 32, ZPixmap, 0,
                                     reinterpret_cast<char*>(data.data()), width, height, 32, width * 4);
        GC gc = XCreateGC(display, pixmap, 0, nullptr);
        XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, width, height);
        image->data = nullptr; // the pixels are ours
        XDestroyImage(image);
        XFreeGC(display, gc);
        XRenderPictFormat* format = XRenderFindStandardFormat(display, PictStandardARGB32);
        Picture picture = XRenderCreatePicture(display, pixmap, format, 0, nullptr);
        Cursor cursor = XRenderCreateCursor(display, picture, hotX, hotY);
        XRenderFreePicture(display, picture);
        XFreePixmap(display, pixmap);
        return cursor;
    }
    Cursor solid(int width, int height, uint32_t pixel, int hotX = 0, int hotY = 0) {
        return argb(width, height, std::vector<uint32_t>(static_cast<std::size_t>(width) * height, pixel),
                    hotX, hotY);
    }
    // A cursor of the theme by name (animated when the theme's is), as toolkits load them.
    Cursor named(const char* name) {
        const Cursor cursor = XcursorLibraryLoadCursor(display, name);
        if (!cursor) throw std::runtime_error(std::string("no theme cursor ") + name);
        return cursor;
    }
    // How X clients hide the pointer: a cursor without a single set pixel.
    Cursor blank() {
        char zero[8] = {};
        Pixmap empty = XCreateBitmapFromData(display, DefaultRootWindow(display), zero, 8, 8);
        XColor black{};
        Cursor cursor = XCreatePixmapCursor(display, empty, empty, &black, &black, 0, 0);
        XFreePixmap(display, empty);
        return cursor;
    }
    // Shows the cursor; returns once the server has done so.
    void show(Cursor cursor) {
        XDefineCursor(display, DefaultRootWindow(display), cursor);
        XSync(display, False);
    }
    void setResources(const std::string& text) {
        XChangeProperty(display, RootWindow(display, 0), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        XSync(display, False);
    }

    Display* display;
};
