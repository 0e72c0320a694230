// Logs the input an X client receives, one line per event on standard output:
//   ready W H | motion X Y | button-down B X Y | button-up B X Y
//   key-down KEYCODE 0xKEYSYM NAME | key-up KEYCODE 0xKEYSYM NAME | mapping
// A window covering the whole screen takes the pointer and the keyboard focus; it follows screen
// size changes. Ends when the display goes away or on SIGTERM.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The core keymap, fetched whenever it changes: Xlib's own XKB cache may lag behind a change that
// arrives just before the key event relying on it.
struct Keymap {
    int minCode = 8, maxCode = 255, perCode = 0;
    std::vector<KeySym> syms;

    void load(Display* display) {
        XDisplayKeycodes(display, &minCode, &maxCode);
        KeySym* all =
            XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
        syms.assign(all, all + (maxCode - minCode + 1) * perCode);
        XFree(all);
    }
    KeySym at(unsigned code, int column) const {
        if (static_cast<int>(code) < minCode || static_cast<int>(code) > maxCode || column >= perCode)
            return NoSymbol;
        return syms[(code - minCode) * perCode + column];
    }
    KeySym lookup(unsigned code, unsigned state) const {
        KeySym sym = (state & ShiftMask) ? at(code, 1) : NoSymbol;
        return sym != NoSymbol ? sym : at(code, 0);
    }
};

Keymap keymap;

void printKey(const char* what, const XKeyEvent& event) {
    KeySym sym = keymap.lookup(event.keycode, event.state);
    const char* name = XKeysymToString(sym);
    std::printf("%s %u 0x%lx %s\n", what, event.keycode, static_cast<unsigned long>(sym), name ? name : "-");
}

int ignoreErrors(Display*, XErrorEvent*) {
    return 0;
}

} // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Core keymap and core MappingNotify events: with XKB, Xlib keeps the changes to itself.
    XkbIgnoreExtension(True);
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "x_event_recorder: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(ignoreErrors);
    keymap.load(display);
    Window root = DefaultRootWindow(display);
    XWindowAttributes rootAttributes;
    XGetWindowAttributes(display, root, &rootAttributes);

    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display, DefaultScreen(display));
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                            PointerMotionMask | StructureNotifyMask;
    Window window = XCreateWindow(display, root, 0, 0, rootAttributes.width, rootAttributes.height, 0,
                                  CopyFromParent, InputOutput, CopyFromParent,
                                  CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XSelectInput(display, root, StructureNotifyMask);
    XMapRaised(display, window);

    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        switch (event.type) {
        case MapNotify:
            if (event.xmap.window == window) {
                XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
                XSync(display, False);
                std::printf("ready %d %d\n", rootAttributes.width, rootAttributes.height);
            }
            break;
        case ConfigureNotify:
            if (event.xconfigure.window == root)
                XMoveResizeWindow(display, window, 0, 0, event.xconfigure.width, event.xconfigure.height);
            break;
        case MotionNotify:
            std::printf("motion %d %d\n", event.xmotion.x_root, event.xmotion.y_root);
            break;
        case ButtonPress:
        case ButtonRelease:
            std::printf("%s %u %d %d\n", event.type == ButtonPress ? "button-down" : "button-up",
                        event.xbutton.button, event.xbutton.x_root, event.xbutton.y_root);
            break;
        case KeyPress:
            printKey("key-down", event.xkey);
            break;
        case KeyRelease:
            printKey("key-up", event.xkey);
            break;
        case MappingNotify:
            XRefreshKeyboardMapping(&event.xmapping);
            keymap.load(display);
            std::printf("mapping\n");
            break;
        default:
            break;
        }
    }
}
