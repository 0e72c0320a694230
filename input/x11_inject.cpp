#include "input/x11_inject.h"

#include "app/log.h"
#include "input/vk_keysym.h"
#include "platform/x11.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace xinject {
namespace {

using Clock = std::chrono::steady_clock;

// Other clients translate a key event with the keymap they fetch when they read it: a borrowed
// keycode is bound to a new character only after its last press has had this long to be read.
constexpr auto rebindGap = std::chrono::milliseconds(100);
constexpr auto settleTime = std::chrono::milliseconds(20);
constexpr auto reopenGap = std::chrono::seconds(1);
constexpr int maxWheelSteps = 10;

struct Spare {
    KeyCode code = 0;
    KeySym sym = NoSymbol; // what it is borrowed for; NoSymbol when free
    int held = 0;          // keys down on it through key()
    Clock::time_point lastUse{};
};

struct State {
    std::unique_ptr<XConnection> connection;
    Display* display = nullptr; // the connection's, once XTest is set up on it
    bool xtest = false;
    bool tried = false;
    bool warned = false;
    Clock::time_point lastOpen{};
    int minCode = 8, maxCode = 255, perCode = 0;
    std::vector<KeySym> keymap; // (maxCode - minCode + 1) * perCode
    std::vector<Spare> spares;
    std::map<uint16_t, KeyCode> downKeys; // virtual key -> the keycode its down event used
};

// Never destroyed: the restore thread may still run while the process ends.
State& state() {
    static State* s = new State;
    return *s;
}

void dropDisplay() {
    State& s = state();
    s.connection.reset();
    s.display = nullptr;
    s.xtest = false;
    s.keymap.clear();
    s.spares.clear();
    s.downKeys.clear();
}

void readKeymap() {
    State& s = state();
    int count = s.maxCode - s.minCode + 1;
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(s.display, static_cast<KeyCode>(s.minCode), count, &per);
    if (!syms || per <= 0) {
        if (syms) XFree(syms);
        s.keymap.clear();
        s.perCode = 0;
        return;
    }
    s.keymap.assign(syms, syms + static_cast<std::size_t>(count) * per);
    s.perCode = per;
    XFree(syms);
}

KeySym symAt(int code, int column) {
    const State& s = state();
    if (code < s.minCode || code > s.maxCode || column >= s.perCode) return NoSymbol;
    return s.keymap[static_cast<std::size_t>(code - s.minCode) * s.perCode + column];
}

bool rowEmpty(int code) {
    for (int c = 0; c < state().perCode; ++c)
        if (symAt(code, c) != NoSymbol) return false;
    return true;
}

// The server may copy a borrowed symbol into more columns (XKB's second group): any mix of it and
// NoSymbol counts as ours.
bool rowIs(int code, KeySym sym) {
    for (int c = 0; c < state().perCode; ++c)
        if (symAt(code, c) != sym && symAt(code, c) != NoSymbol) return false;
    return symAt(code, 0) == sym;
}

void findSpares() {
    State& s = state();
    s.spares.clear();
    // Keycode 8 is skipped: some clients treat it as no key at all.
    for (int code = std::max(s.minCode, 9); code <= s.maxCode; ++code)
        if (rowEmpty(code)) s.spares.push_back(Spare{static_cast<KeyCode>(code)});
}

// Re-reads the keymap (another client may have changed it) and forgets spares taken by others.
void refreshKeymap() {
    State& s = state();
    readKeymap();
    std::erase_if(s.spares, [](const Spare& spare) {
        return !(rowEmpty(spare.code) || (spare.sym != NoSymbol && rowIs(spare.code, spare.sym)));
    });
    for (Spare& spare : s.spares)
        if (rowEmpty(spare.code)) spare.sym = NoSymbol;
}

// The connection, without XTest: enough to read the screen's metrics.
bool ensureConnection() {
    State& s = state();
    if (s.connection && s.connection->lost) {
        logLine("[input] lost the display connection");
        dropDisplay();
    }
    if (s.connection) return true;
    auto now = Clock::now();
    if (s.tried && now - s.lastOpen < reopenGap) return false;
    s.tried = true;
    s.lastOpen = now;
    auto connection = std::make_unique<XConnection>();
    if (!*connection) {
        if (!s.warned) {
            const char* name = std::getenv("DISPLAY");
            logLine(std::string("[input] cannot open the display ") + (name ? name : "(DISPLAY not set)"));
            s.warned = true;
        }
        return false;
    }
    s.connection = std::move(connection);
    return true;
}

bool ensureDisplay() {
    State& s = state();
    if (!ensureConnection()) return false;
    if (s.xtest) return true;
    XConnection& x = *s.connection;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!x.firstExtensionRequest(
            [&](Display* d) { return XTestQueryExtension(d, &event, &error, &major, &minor); })) {
        if (!s.warned) logLine("[input] the display has no XTest extension: input is not injected");
        s.warned = true;
        dropDisplay();
        return false;
    }
    // Our events go through even while another client holds a server grab.
    XTestGrabControl(x.display, True);
    s.display = x.display;
    s.xtest = true;
    s.warned = false;
    XDisplayKeycodes(s.display, &s.minCode, &s.maxCode);
    readKeymap();
    findSpares();
    logLine(std::string("[input] injecting through XTest on ") + DisplayString(s.display));
    return true;
}

// The keycode that gives sym without modifiers (column 0), else with Shift (column 1).
KeyCode findKeycode(KeySym sym, bool& needsShift) {
    const State& s = state();
    for (int column = 0; column < std::min(2, s.perCode); ++column)
        for (int code = s.minCode; code <= s.maxCode; ++code)
            if (symAt(code, column) == sym) {
                needsShift = column == 1;
                return static_cast<KeyCode>(code);
            }
    return 0;
}

Spare* spareFor(KeyCode code) {
    for (Spare& spare : state().spares)
        if (spare.code == code) return &spare;
    return nullptr;
}

// Binds sym to a spare keycode outside busy: a free one first, else the least recently used that
// no key holds, once its last press has had time to be read.
// Null also when pause says to stop.
Spare* borrowKeycode(KeySym sym, const std::vector<KeyCode>& busy, const Pause& pause) {
    State& s = state();
    Spare* pick = nullptr;
    for (Spare& spare : s.spares) {
        if (spare.held > 0 || std::find(busy.begin(), busy.end(), spare.code) != busy.end()) continue;
        if (spare.sym == NoSymbol) {
            pick = &spare;
            break;
        }
        if (!pick || spare.lastUse < pick->lastUse) pick = &spare;
    }
    if (!pick) return nullptr;
    if (pick->sym != NoSymbol) {
        auto since = Clock::now() - pick->lastUse;
        if (since < rebindGap) {
            XSync(s.display, False);
            if (!pause(std::chrono::ceil<std::chrono::milliseconds>(rebindGap - since))) return nullptr;
        }
    }
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(s.display, pick->code, 2, syms, 1);
    for (int c = 0; c < s.perCode; ++c)
        s.keymap[static_cast<std::size_t>(pick->code - s.minCode) * s.perCode + c] = c < 2 ? sym : NoSymbol;
    pick->sym = sym;
    return pick;
}

// Lets other clients take in a keymap change before keys that rely on it arrive.
bool settle(const Pause& pause) {
    XSync(state().display, False);
    return pause(settleTime);
}

bool sleepFor(std::chrono::milliseconds time) {
    std::this_thread::sleep_for(time);
    return true;
}

void tapKeycode(KeyCode code, KeyCode shift) {
    Display* d = state().display;
    if (shift) XTestFakeKeyEvent(d, shift, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(d, shift, False, CurrentTime);
}

void tapButton(unsigned button, int times) {
    for (int i = 0; i < times; ++i) {
        XTestFakeButtonEvent(state().display, button, True, CurrentTime);
        XTestFakeButtonEvent(state().display, button, False, CurrentTime);
    }
}

} // namespace

bool screenMetrics(Area& primary, Area& virtualScreen) {
    if (!ensureConnection()) return false;
    XConnection& x = *state().connection;
    Display* d = x.display;
    Window rootReturn = 0;
    int left = 0, top = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    // Asked each time: the screen size changes with XRandR and Xlib's cached size does not follow.
    if (!XGetGeometry(d, x.root(), &rootReturn, &left, &top, &width, &height, &border, &depth)) {
        width = static_cast<unsigned>(DisplayWidth(d, x.screen()));
        height = static_cast<unsigned>(DisplayHeight(d, x.screen()));
    }
    virtualScreen = {0, 0, static_cast<int>(width), static_cast<int>(height)};
    primary = virtualScreen;
    std::vector<XMonitor> monitors = queryXMonitors(x);
    auto chosen = std::find_if(monitors.begin(), monitors.end(), [](const XMonitor& m) { return m.primary; });
    if (chosen == monitors.end() && !monitors.empty()) chosen = monitors.begin();
    if (chosen != monitors.end()) primary = {chosen->left, chosen->top, chosen->right, chosen->bottom};
    return true;
}

void mouse(uint32_t flags, int32_t dx, int32_t dy, int32_t data) {
    if (!ensureDisplay()) return;
    if ((flags & 0x0001) && (flags & 0x8000)) {
        Area primary, screen;
        // Asking for the metrics may find the connection lost and drop it.
        if (screenMetrics(primary, screen) && state().xtest) {
            Display* d = state().display;
            double w = std::max(2, screen.right - screen.left), h = std::max(2, screen.bottom - screen.top);
            int x = screen.left + static_cast<int>(std::lround(std::clamp(dx, 0, 65535) * (w - 1) / 65535.0));
            int y = screen.top + static_cast<int>(std::lround(std::clamp(dy, 0, 65535) * (h - 1) / 65535.0));
            XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
        }
    }
    if (!state().xtest) return;
    Display* d = state().display;
    struct ButtonFlag {
        uint32_t flag;
        unsigned button;
        bool down;
    };
    static constexpr ButtonFlag buttonFlags[] = {{0x02, 1, true},  {0x04, 1, false}, {0x08, 3, true},
                                                 {0x10, 3, false}, {0x20, 2, true},  {0x40, 2, false}};
    for (const ButtonFlag& b : buttonFlags)
        if (flags & b.flag) XTestFakeButtonEvent(d, b.button, b.down ? True : False, CurrentTime);
    int steps = std::clamp(std::abs(data / 120), 1, maxWheelSteps);
    if ((flags & 0x0800) && data != 0) tapButton(data > 0 ? 4 : 5, steps);
    if ((flags & 0x1000) && data != 0) tapButton(data > 0 ? 7 : 6, steps);
    XFlush(d);
}

void key(uint16_t vk, bool down) {
    if (!ensureDisplay()) return;
    State& s = state();
    refreshKeymap();
    KeyCode code = 0;
    auto it = s.downKeys.find(vk);
    if (it != s.downKeys.end()) {
        code = it->second;
        if (!down) {
            s.downKeys.erase(it);
            if (Spare* spare = spareFor(code)) {
                spare->held = std::max(0, spare->held - 1);
                spare->lastUse = Clock::now();
            }
        }
    } else {
        KeySym sym = keysymForVirtualKey(vk);
        if (sym == NoSymbol) return;
        bool shifted = false;
        code = findKeycode(sym, shifted);
        // A symbol only the second column gives (the keypad's digits and decimal point) would follow the
        // host's NumLock: it gets a keycode of its own, which gives it whatever the modifiers.
        if ((!code || shifted) && down) {
            if (Spare* spare = borrowKeycode(sym, {}, sleepFor)) {
                code = spare->code;
                settle(sleepFor);
            }
        }
        if (!code) return;
        if (down) {
            s.downKeys[vk] = code;
            if (Spare* spare = spareFor(code)) {
                spare->held++;
                spare->lastUse = Clock::now();
            }
        }
    }
    XTestFakeKeyEvent(s.display, code, down ? True : False, CurrentTime);
    XFlush(s.display);
}

void text(const std::u32string& text, const Pause& pause) {
    if (!ensureDisplay()) return;
    bool stopped = false;
    auto wait = [&](std::chrono::milliseconds time) {
        stopped = stopped || !pause(time);
        return !stopped;
    };
    State& s = state();
    refreshKeymap();
    bool unused = false;
    KeyCode shift = findKeycode(XK_Shift_L, unused);
    struct Tap {
        KeyCode code;
        bool shifted;
    };
    // Characters go in batches: as many as there are spare keycodes are bound at once, the clients
    // get a moment to read the new keymap, then the batch is typed.
    std::vector<Tap> batch;
    std::vector<KeyCode> batchSpares;
    bool bound = false;
    auto flush = [&] {
        if (bound && !settle(wait)) return;
        for (const Tap& tap : batch)
            tapKeycode(tap.code, tap.shifted ? shift : 0);
        XFlush(s.display);
        auto now = Clock::now();
        for (KeyCode code : batchSpares)
            if (Spare* spare = spareFor(code)) spare->lastUse = now;
        batch.clear();
        batchSpares.clear();
        bound = false;
    };
    for (char32_t cp : text) {
        if (cp == U'\r') continue;
        KeySym sym = cp == U'\n' ? XK_Return : keysymForCodePoint(cp);
        if (sym == NoSymbol) continue;
        bool needsShift = false;
        KeyCode code = findKeycode(sym, needsShift);
        if (!code || (needsShift && !shift)) {
            Spare* spare = borrowKeycode(sym, batchSpares, wait);
            if (!spare && !batch.empty() && !stopped) {
                flush();
                if (!stopped) spare = borrowKeycode(sym, batchSpares, wait);
            }
            if (stopped) return;
            if (!spare) continue;
            code = spare->code;
            needsShift = false;
            bound = true;
        }
        if (spareFor(code) && std::find(batchSpares.begin(), batchSpares.end(), code) == batchSpares.end())
            batchSpares.push_back(code);
        batch.push_back({code, needsShift});
    }
    flush();
}

bool restoreIdleMappings(std::chrono::milliseconds idle) {
    State& s = state();
    if (!s.xtest || s.connection->lost) return false;
    auto now = Clock::now();
    bool remaining = false, changed = false;
    for (Spare& spare : s.spares) {
        if (spare.sym == NoSymbol) continue;
        if (spare.held > 0 || now - spare.lastUse < idle) {
            remaining = true;
            continue;
        }
        KeySym none = NoSymbol;
        XChangeKeyboardMapping(s.display, spare.code, 1, &none, 1);
        for (int c = 0; c < s.perCode; ++c)
            s.keymap[static_cast<std::size_t>(spare.code - s.minCode) * s.perCode + c] = NoSymbol;
        spare.sym = NoSymbol;
        changed = true;
    }
    if (changed) XFlush(s.display);
    return remaining;
}

bool hasBorrowedKeycodes() {
    for (const Spare& spare : state().spares)
        if (spare.sym != NoSymbol) return true;
    return false;
}

} // namespace xinject
