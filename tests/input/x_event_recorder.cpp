// Logs the input an X client receives, one line per event on standard output:
//   ready W H WINDOW | motion X Y | button-down B X Y | button-up B X Y
//   key-down KEYCODE 0xKEYSYM NAME | key-up KEYCODE 0xKEYSYM NAME | mapping
// A window covering the whole screen takes the pointer and the keyboard focus; it follows screen
// size changes. Ends when the display goes away or on SIGTERM. With "--clock" every event line ends
// in " t=" and the wall-clock time it was read, in microseconds since the epoch.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// The core keymap, fetched whenever it changes: Xlib's own XKB cache may lag behind a change that
// arrives just before the key event relying on it.
struct Keymap {
    int minCode = 8, maxCode = 255, perCode = 0;
    std::vector<KeySym> syms;
    unsigned numLockMask = 0;

    void load(Display* display) {
        XDisplayKeycodes(display, &minCode, &maxCode);
        KeySym* all =
            XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
        syms.assign(all, all + (maxCode - minCode + 1) * perCode);
        XFree(all);
        numLockMask = 0;
        XModifierKeymap* modifiers = XGetModifierMapping(display);
        for (int m = 0; m < 8; ++m)
            for (int k = 0; k < modifiers->max_keypermod; ++k) {
                KeyCode code = modifiers->modifiermap[m * modifiers->max_keypermod + k];
                if (code && at(code, 0) == XK_Num_Lock) numLockMask |= 1u << m;
            }
        XFreeModifiermap(modifiers);
    }
    KeySym at(unsigned code, int column) const {
        if (static_cast<int>(code) < minCode || static_cast<int>(code) > maxCode || column >= perCode)
            return NoSymbol;
        return syms[(code - minCode) * perCode + column];
    }
    // The core protocol's rule: with NumLock on, a keypad symbol in the second column is chosen
    // unless Shift is down.
    KeySym lookup(unsigned code, unsigned state) const {
        if ((state & numLockMask) && IsKeypadKey(at(code, 1)))
            return (state & ShiftMask) ? at(code, 0) : at(code, 1);
        KeySym sym = (state & ShiftMask) ? at(code, 1) : NoSymbol;
        return sym != NoSymbol ? sym : at(code, 0);
    }
};

Keymap keymap;
bool withClock = false;

void stamp() {
    if (withClock) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::printf(" t=%lld", static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
    }
    std::printf("\n");
}

void printKey(const char* what, const XKeyEvent& event) {
    KeySym sym = keymap.lookup(event.keycode, event.state);
    const char* name = XKeysymToString(sym);
    std::printf("%s %u 0x%lx %s", what, event.keycode, static_cast<unsigned long>(sym), name ? name : "-");
    stamp();
}

int ignoreErrors(Display*, XErrorEvent*) {
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    withClock = argc > 1 && std::strcmp(argv[1], "--clock") == 0;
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
                std::printf("ready %d %d 0x%lx\n", rootAttributes.width, rootAttributes.height, window);
            }
            break;
        case ConfigureNotify:
            if (event.xconfigure.window == root)
                XMoveResizeWindow(display, window, 0, 0, event.xconfigure.width, event.xconfigure.height);
            break;
        case MotionNotify:
            std::printf("motion %d %d", event.xmotion.x_root, event.xmotion.y_root);
            stamp();
            break;
        case ButtonPress:
        case ButtonRelease:
            std::printf("%s %u %d %d", event.type == ButtonPress ? "button-down" : "button-up",
                        event.xbutton.button, event.xbutton.x_root, event.xbutton.y_root);
            stamp();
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
