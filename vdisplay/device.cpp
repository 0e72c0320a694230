// The virtual display's device: our own monitors over XRandR 1.5 on the console's display.
#include "platform/x11.h"
#include "vdisplay/internal.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

namespace vdisplay {
namespace {

// Windows error codes of the failures here.
constexpr unsigned long fileNotFound = 2;
constexpr unsigned long notEnoughMemory = 8; // no room left in the framebuffer
constexpr unsigned long generalFailure = 31; // the server refused a request
constexpr unsigned long notSupported = 50;   // no CRTC the virtual monitor could be given
constexpr unsigned long invalidParameter = 87;
constexpr unsigned long deviceNotConnected = 1167;

// A virtual monitor is at least this large, and as large as the first monitor where there is room.
constexpr int minimumWidth = 640, minimumHeight = 480;
constexpr int fallbackWidth = 1920, fallbackHeight = 1080;

std::mutex finderMutex;
std::function<std::string()> injectedFinder;

bool hasRandr15(XConnection& x) {
    return x.firstExtensionRequest([](Display* d) {
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        return XRRQueryExtension(d, &eventBase, &errorBase) && XRRQueryVersion(d, &major, &minor) &&
               (major > 1 || (major == 1 && minor >= 5));
    });
}

std::optional<uint32_t> indexInName(const std::string& name) {
    const std::string prefix = monitorPrefix;
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 5 || name.rfind(prefix, 0) != 0)
        return std::nullopt;
    uint32_t index = 0;
    for (char c : name.substr(prefix.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        index = index * 10 + static_cast<uint32_t>(c - '0');
    }
    if (index > 0xFFFF || monitorName(index) != name) return std::nullopt;
    return index;
}

struct ScreenSize {
    int width = 0, height = 0, mmWidth = 0, mmHeight = 0;
    // The size in pixels is what makes it ours.
    bool operator==(const ScreenSize& other) const { return width == other.width && height == other.height; }
};

// What an add changed, kept on the root window in a property named like the monitor, so that
// whoever finds the monitor stale (its host died without removing it) can undo it. 32-bit values.
struct Record {
    enum Kind : long { grownCrtc = 1, litOutput = 2 };
    long kind = 0;
    RRCrtc crtc = 0;
    RROutput output = 0;
    RRMode previousMode = 0, addedMode = 0;
    int crtcX = 0, crtcY = 0;
    Rotation rotation = RR_Rotate_0;
    ScreenSize before, grown;

    static constexpr int count = 15;
    std::array<long, count> values() const {
        return {kind,
                static_cast<long>(crtc),
                static_cast<long>(output),
                static_cast<long>(previousMode),
                static_cast<long>(addedMode),
                crtcX,
                crtcY,
                rotation,
                before.width,
                before.height,
                before.mmWidth,
                before.mmHeight,
                grown.width,
                grown.height,
                0};
    }
    static std::optional<Record> from(const long* v, unsigned long n) {
        if (n != count || (v[0] != grownCrtc && v[0] != litOutput)) return std::nullopt;
        Record r;
        r.kind = v[0];
        r.crtc = static_cast<RRCrtc>(v[1]);
        r.output = static_cast<RROutput>(v[2]);
        r.previousMode = static_cast<RRMode>(v[3]);
        r.addedMode = static_cast<RRMode>(v[4]);
        r.crtcX = static_cast<int>(v[5]);
        r.crtcY = static_cast<int>(v[6]);
        r.rotation = static_cast<Rotation>(v[7]);
        r.before = {static_cast<int>(v[8]), static_cast<int>(v[9]), static_cast<int>(v[10]),
                    static_cast<int>(v[11])};
        r.grown = {static_cast<int>(v[12]), static_cast<int>(v[13]), 0, 0};
        return r;
    }
};

// Millimetres that keep the screen's density.
int millimetres(int pixels, int mmTotal, int pixelsTotal) {
    return pixelsTotal > 0 ? static_cast<int>(static_cast<long>(pixels) * mmTotal / pixelsTotal) : 0;
}

// The X server keeps the pointer, XTest moves included, inside lit CRTCs: a monitor without one is
// seen but cannot be clicked. So the virtual monitor is given a CRTC: a disconnected output with a
// free CRTC is lit with a mode like the first monitor's (a real GPU, where the driver lets it), or,
// on a screen with no physical monitor behind its output (no EDID: Xvfb and the like), that output's
// own mode is made wider and the two monitors are defined on it. Each added monitor is held by a
// selection of the same name, owned by this connection: the server drops it when the host dies, and
// a monitor whose selection has no owner is undone by the next host.
class XRandrDevice : public Device {
public:
    explicit XRandrDevice(std::unique_ptr<XConnection> connection) : x(std::move(connection)) {
        std::lock_guard lock(xExtensionMutex());
        // Monitor changes come as screen change events: the keep-alive reads them without asking.
        XRRSelectInput(x->display, x->root(), RRScreenChangeNotifyMask);
        XSync(x->display, False);
        takeXError();
    }

    ~XRandrDevice() override {
        if (holder && !x->lost) XDestroyWindow(x->display, holder);
    }

    unsigned long control(uint32_t code, const RequestInput& input, uint32_t* outIndex) override {
        if (x->lost) return deviceNotConnected;
        std::lock_guard lock(xExtensionMutex());
        unsigned long result = invalidParameter;
        if (code == addRequest) result = add(outIndex);
        if (code == updateRequest) result = update();
        if (code == removeRequest) result = remove(indexOfRemoveInput(input));
        takeXError();
        return x->lost ? deviceNotConnected : result;
    }

    // Undoes every monitor of ours whose host is gone; how many there were.
    int removeStale() {
        int removed = 0;
        std::set<uint32_t> indexes = ourIndexes();
        int count = 0;
        if (Atom* properties = XListProperties(x->display, x->root(), &count)) {
            for (int i = 0; i < count; ++i)
                if (char* name = XGetAtomName(x->display, properties[i])) {
                    if (auto index = indexInName(name)) indexes.insert(*index);
                    XFree(name);
                }
            XFree(properties);
        }
        for (uint32_t index : indexes) {
            if (added && added->index == index) continue;
            const Atom name = XInternAtom(x->display, monitorName(index).c_str(), False);
            if (XGetSelectionOwner(x->display, name) != None) continue; // a live host's
            undo(index);
            ++removed;
        }
        takeXError();
        return removed;
    }

private:
    struct Added {
        uint32_t index = 0;
    };

    // Xlib learns the screen's size from the server's events: they are read first.
    ScreenSize screenSize() {
        XSync(x->display, False);
        drainEvents();
        const int s = x->screen();
        return {DisplayWidth(x->display, s), DisplayHeight(x->display, s), DisplayWidthMM(x->display, s),
                DisplayHeightMM(x->display, s)};
    }

    // Our monitors' indexes, and the first monitor's size.
    std::set<uint32_t> ourIndexes(int* firstWidth = nullptr, int* firstHeight = nullptr) {
        std::set<uint32_t> indexes;
        int count = 0;
        XRRMonitorInfo* list = XRRGetMonitors(x->display, x->root(), False, &count);
        for (int i = 0; list && i < count; ++i) {
            if (i == 0 && firstWidth) *firstWidth = list[i].width, *firstHeight = list[i].height;
            char* name = list[i].name ? XGetAtomName(x->display, list[i].name) : nullptr;
            if (!name) continue;
            if (auto index = indexInName(name)) indexes.insert(*index);
            XFree(name);
        }
        if (list) XRRFreeMonitors(list);
        return indexes;
    }

    bool setScreenSize(const ScreenSize& size) {
        XRRSetScreenSize(x->display, x->root(), size.width, size.height, size.mmWidth, size.mmHeight);
        XSync(x->display, False);
        return takeXError() == 0;
    }

    bool setCrtc(RRCrtc crtc, int left, int top, RRMode mode, Rotation rotation, RROutput* output) {
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x->display, x->root());
        if (!resources) return false;
        const Status status = XRRSetCrtcConfig(x->display, resources, crtc, CurrentTime, left, top, mode,
                                               rotation, output, output ? 1 : 0);
        XRRFreeScreenResources(resources);
        XSync(x->display, False);
        return takeXError() == 0 && status == RRSetConfigSuccess;
    }

    RRMode crtcMode(RRCrtc crtc) {
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x->display, x->root());
        if (!resources) return None;
        RRMode mode = None;
        if (XRRCrtcInfo* info = XRRGetCrtcInfo(x->display, resources, crtc)) {
            mode = info->mode;
            XRRFreeCrtcInfo(info);
        }
        XRRFreeScreenResources(resources);
        takeXError();
        return mode;
    }

    bool hasEdid(RROutput output) {
        const Atom edid = XInternAtom(x->display, RR_PROPERTY_RANDR_EDID, True);
        if (edid == None) return false;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool has = XRRGetOutputProperty(x->display, output, edid, 0, 128, False, False, AnyPropertyType,
                                              &type, &format, &count, &after, &data) == Success &&
                         count > 0;
        if (data) XFree(data);
        takeXError();
        return has;
    }

    // The monitor over the real screen's part of a grown CRTC: a monitor may not take an output's name.
    std::string realPartName(RROutput output) {
        const std::string name = outputName(output);
        return name.empty() ? name : name + "-REAL";
    }

    std::string outputName(RROutput output) {
        std::string name;
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x->display, x->root());
        if (!resources) return name;
        if (XRROutputInfo* info = XRRGetOutputInfo(x->display, resources, output)) {
            name.assign(info->name, static_cast<std::size_t>(info->nameLen));
            XRRFreeOutputInfo(info);
        }
        XRRFreeScreenResources(resources);
        takeXError();
        return name;
    }

    void writeRecord(Atom name, const Record& record) {
        const auto values = record.values();
        XChangeProperty(x->display, x->root(), name, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values.data()), Record::count);
    }

    std::optional<Record> readRecord(Atom name) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<Record> record;
        if (XGetWindowProperty(x->display, x->root(), name, 0, Record::count + 1, False, XA_INTEGER, &type,
                               &format, &count, &after, &data) == Success &&
            data && type == XA_INTEGER && format == 32)
            record = Record::from(reinterpret_cast<const long*>(data), count);
        if (data) XFree(data);
        takeXError();
        return record;
    }

    // The selection that tells others this monitor's host is alive.
    bool hold(Atom name) {
        if (!holder) {
            XSetWindowAttributes attributes{};
            holder = XCreateWindow(x->display, x->root(), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0,
                                   &attributes);
        }
        XSetSelectionOwner(x->display, name, holder, CurrentTime);
        XSync(x->display, False);
        return takeXError() == 0 && XGetSelectionOwner(x->display, name) == holder;
    }

    // The monitor, and what its record says was changed for it, taken back. The screen gets its old
    // size only when the size is still the one the add gave it.
    void undo(uint32_t index) {
        const Atom name = XInternAtom(x->display, monitorName(index).c_str(), False);
        XRRDeleteMonitor(x->display, x->root(), name);
        XSync(x->display, False);
        takeXError(); // already gone: nothing to remove
        if (const std::optional<Record> record = readRecord(name)) {
            const bool ours = record->addedMode != None && crtcMode(record->crtc) == record->addedMode;
            RROutput output = record->output;
            if (record->kind == Record::grownCrtc) {
                const std::string part = realPartName(output);
                if (!part.empty()) {
                    XRRDeleteMonitor(x->display, x->root(), XInternAtom(x->display, part.c_str(), False));
                    XSync(x->display, False);
                    takeXError();
                }
                if (ours)
                    setCrtc(record->crtc, record->crtcX, record->crtcY, record->previousMode,
                            record->rotation, &output);
            } else if (ours) {
                setCrtc(record->crtc, 0, 0, None, RR_Rotate_0, nullptr);
            }
            if (screenSize() == record->grown) setScreenSize(record->before);
            if (record->addedMode != None) {
                XRRDeleteOutputMode(x->display, output, record->addedMode);
                XRRDestroyMode(x->display, record->addedMode);
                XSync(x->display, False);
                takeXError(); // in use elsewhere or gone: left as it is
            }
        }
        XDeleteProperty(x->display, x->root(), name);
        if (holder && XGetSelectionOwner(x->display, name) == holder)
            XSetSelectionOwner(x->display, name, None, CurrentTime);
        XSync(x->display, False);
        takeXError();
    }

    RRMode createMode(const XRRModeInfo& base, int width, const std::string& name) {
        XRRModeInfo info = base;
        const int extra = width - static_cast<int>(base.width);
        info.width = static_cast<unsigned>(width);
        info.hSyncStart = base.hSyncStart + extra;
        info.hSyncEnd = base.hSyncEnd + extra;
        info.hTotal = base.hTotal + extra;
        // The same refresh rate at the new width.
        if (base.hTotal > 0)
            info.dotClock = static_cast<unsigned long>(static_cast<long double>(base.dotClock) * info.hTotal /
                                                       base.hTotal);
        std::string text = name;
        info.name = text.data();
        info.nameLength = static_cast<unsigned>(text.size());
        info.id = 0;
        const RRMode mode = XRRCreateMode(x->display, x->root(), &info);
        XSync(x->display, False);
        return takeXError() == 0 ? mode : None;
    }

    bool defineMonitor(Atom name, int left, int top, int width, int height, const ScreenSize& screen,
                       RROutput output, bool primary) {
        XRRMonitorInfo* monitor = XRRAllocateMonitor(x->display, output ? 1 : 0);
        if (!monitor) return false;
        monitor->name = name;
        monitor->primary = primary;
        monitor->automatic = False;
        monitor->x = left;
        monitor->y = top;
        monitor->width = width;
        monitor->height = height;
        monitor->mwidth = millimetres(width, screen.mmWidth, screen.width);
        monitor->mheight = millimetres(height, screen.mmHeight, screen.height);
        if (output) monitor->outputs[0] = output;
        XRRSetMonitor(x->display, x->root(), monitor);
        XRRFreeMonitors(monitor);
        XSync(x->display, False);
        return takeXError() == 0;
    }

    // The modes and CRTCs of the screen now, with what add looks for in them.
    struct Layout {
        XRRScreenResources* resources = nullptr;
        ~Layout() {
            if (resources) XRRFreeScreenResources(resources);
        }
        const XRRModeInfo* mode(RRMode id) const {
            for (int i = 0; resources && i < resources->nmode; ++i)
                if (resources->modes[i].id == id) return &resources->modes[i];
            return nullptr;
        }
    };

    // A disconnected output with a free CRTC, lit at the right of the screen.
    std::optional<unsigned long> tryLitOutput(const Layout& layout, uint32_t index, const ScreenSize& before,
                                              int maxWidth, int maxHeight) {
        XRRScreenResources* res = layout.resources;
        // The first lit CRTC's mode is the pattern.
        const XRRModeInfo* pattern = nullptr;
        RRCrtc freeCrtc = None;
        RROutput freeOutput = None;
        for (int i = 0; i < res->ncrtc && !pattern; ++i)
            if (XRRCrtcInfo* info = XRRGetCrtcInfo(x->display, res, res->crtcs[i])) {
                if (info->mode != None) pattern = layout.mode(info->mode);
                XRRFreeCrtcInfo(info);
            }
        for (int i = 0; i < res->noutput && !freeOutput; ++i) {
            XRROutputInfo* info = XRRGetOutputInfo(x->display, res, res->outputs[i]);
            if (!info) continue;
            if (info->connection == RR_Disconnected && info->crtc == None)
                for (int c = 0; c < info->ncrtc && !freeOutput; ++c)
                    if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(x->display, res, info->crtcs[c])) {
                        if (crtc->mode == None && crtc->noutput == 0) {
                            freeCrtc = info->crtcs[c];
                            freeOutput = res->outputs[i];
                        }
                        XRRFreeCrtcInfo(crtc);
                    }
            XRRFreeOutputInfo(info);
        }
        takeXError();
        if (!freeOutput) return std::nullopt;
        // Nothing lit to copy: 1920x1080 at 60 Hz, CVT reduced blanking.
        XRRModeInfo fallback{};
        fallback.width = fallbackWidth;
        fallback.height = fallbackHeight;
        fallback.dotClock = 138500000;
        fallback.hSyncStart = 1968;
        fallback.hSyncEnd = 2000;
        fallback.hTotal = 2080;
        fallback.vSyncStart = 1083;
        fallback.vSyncEnd = 1088;
        fallback.vTotal = 1111;
        fallback.modeFlags = RR_HSyncPositive | RR_VSyncNegative;
        if (!pattern) pattern = &fallback;
        const int width = static_cast<int>(pattern->width), height = static_cast<int>(pattern->height);
        if (before.width + width > maxWidth || height > maxHeight) return notEnoughMemory;

        const Atom name = XInternAtom(x->display, monitorName(index).c_str(), False);
        Record record;
        record.kind = Record::litOutput;
        record.crtc = freeCrtc;
        record.output = freeOutput;
        record.before = before;
        record.grown = before;
        record.grown.width = before.width + width;
        record.grown.height = std::max(before.height, height);
        record.grown.mmWidth = millimetres(record.grown.width, before.mmWidth, before.width);
        record.grown.mmHeight = millimetres(record.grown.height, before.mmHeight, before.height);
        if (!hold(name)) return generalFailure;
        writeRecord(name, record);
        record.addedMode = createMode(
            *pattern, width, monitorName(index) + " " + std::to_string(width) + "x" + std::to_string(height));
        writeRecord(name, record);
        RROutput output = freeOutput;
        bool lit = record.addedMode != None;
        if (lit) {
            XRRAddOutputMode(x->display, freeOutput, record.addedMode);
            XSync(x->display, False);
            lit = takeXError() == 0 && setScreenSize(record.grown) &&
                  setCrtc(freeCrtc, before.width, 0, record.addedMode, RR_Rotate_0, &output) &&
                  defineMonitor(name, before.width, 0, width, height, record.grown, freeOutput, false);
        }
        if (!lit) {
            // The driver would not light it.
            undo(index);
            return std::nullopt;
        }
        return 0ul;
    }

    // The rightmost CRTC's own mode made wider, on an output with no physical monitor behind it.
    std::optional<unsigned long> tryGrownCrtc(const Layout& layout, uint32_t index, const ScreenSize& before,
                                              int wanted, int maxWidth, int maxHeight) {
        XRRScreenResources* res = layout.resources;
        RRCrtc crtc = None;
        RROutput output = None;
        const XRRModeInfo* mode = nullptr;
        int left = 0, top = 0;
        Rotation rotation = RR_Rotate_0;
        for (int i = 0; i < res->ncrtc; ++i)
            if (XRRCrtcInfo* info = XRRGetCrtcInfo(x->display, res, res->crtcs[i])) {
                if (info->mode != None && info->noutput == 1 && info->rotation == RR_Rotate_0 &&
                    static_cast<int>(info->x + info->width) == before.width && !hasEdid(info->outputs[0])) {
                    crtc = res->crtcs[i];
                    output = info->outputs[0];
                    mode = layout.mode(info->mode);
                    left = info->x;
                    top = info->y;
                    rotation = info->rotation;
                }
                XRRFreeCrtcInfo(info);
            }
        takeXError();
        if (!crtc || !mode) return std::nullopt;
        const int partWidth = static_cast<int>(mode->width), height = static_cast<int>(mode->height);
        const int width = std::min(std::max(wanted, minimumWidth), maxWidth - before.width);
        if (width < minimumWidth || height < minimumHeight || top + height > maxHeight)
            return notEnoughMemory;
        const std::string part = realPartName(output);
        if (part.empty()) return std::nullopt;

        const Atom name = XInternAtom(x->display, monitorName(index).c_str(), False);
        Record record;
        record.kind = Record::grownCrtc;
        record.crtc = crtc;
        record.output = output;
        record.previousMode = mode->id;
        record.crtcX = left;
        record.crtcY = top;
        record.rotation = rotation;
        record.before = before;
        record.grown = before;
        record.grown.width = before.width + width;
        record.grown.mmWidth = millimetres(record.grown.width, before.mmWidth, before.width);
        if (!hold(name)) return generalFailure;
        writeRecord(name, record);
        record.addedMode = createMode(*mode, partWidth + width,
                                      monitorName(index) + " " + std::to_string(partWidth + width) + "x" +
                                          std::to_string(height));
        writeRecord(name, record);
        const bool primary = XRRGetOutputPrimary(x->display, x->root()) == output;
        bool grown = record.addedMode != None;
        if (grown) {
            XRRAddOutputMode(x->display, output, record.addedMode);
            XSync(x->display, False);
            grown = takeXError() == 0 && setScreenSize(record.grown) &&
                    setCrtc(crtc, left, top, record.addedMode, rotation, &output) &&
                    defineMonitor(XInternAtom(x->display, part.c_str(), False), left, top, partWidth, height,
                                  record.grown, output, primary) &&
                    defineMonitor(name, left + partWidth, top, width, height, record.grown, None, false);
        }
        if (!grown) {
            undo(index);
            return generalFailure;
        }
        return 0ul;
    }

    unsigned long add(uint32_t* outIndex) {
        removeStale();
        int firstWidth = fallbackWidth, firstHeight = fallbackHeight;
        const std::set<uint32_t> taken = ourIndexes(&firstWidth, &firstHeight);
        uint32_t index = 0;
        while (taken.count(index))
            ++index;
        if (index > 0xFFFF) return notEnoughMemory;

        int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
        if (!XRRGetScreenSizeRange(x->display, x->root(), &minWidth, &minHeight, &maxWidth, &maxHeight))
            return generalFailure;
        const ScreenSize before = screenSize();
        Layout layout;
        layout.resources = XRRGetScreenResourcesCurrent(x->display, x->root());
        if (!layout.resources) return generalFailure;
        std::optional<unsigned long> result = tryLitOutput(layout, index, before, maxWidth, maxHeight);
        if (!result || *result != 0) {
            const std::optional<unsigned long> grown =
                tryGrownCrtc(layout, index, before, firstWidth, maxWidth, maxHeight);
            if (grown || !result) result = grown;
        }
        // Nothing the pointer could reach: no monitor at all.
        if (!result) return notSupported;
        if (*result != 0) return *result;
        added = Added{index};
        present = true;
        if (outIndex) *outIndex = index;
        return 0;
    }

    // Asks the server after it told us that the screen changed, and otherwise once a second: deleting a
    // monitor sends no event.
    void drainEvents() {
        while (XEventsQueued(x->display, QueuedAfterReading) > 0) {
            XEvent event;
            XNextEvent(x->display, &event);
            XRRUpdateConfiguration(&event);
            changed = true;
        }
    }

    unsigned long update() {
        drainEvents();
        const auto now = std::chrono::steady_clock::now();
        if (added && (changed || now - lastAsked >= std::chrono::seconds(1))) {
            present = ourIndexes().count(added->index) != 0;
            lastAsked = now;
        }
        changed = false;
        return added && !present ? deviceNotConnected : 0;
    }

    // Ours, or one whose host is gone; a live host's monitor is left alone.
    unsigned long remove(uint32_t index) {
        if (added && added->index == index) {
            undo(index);
            added.reset();
            return 0;
        }
        const Atom name = XInternAtom(x->display, monitorName(index).c_str(), False);
        if (XGetSelectionOwner(x->display, name) == None) undo(index);
        return 0;
    }

    std::unique_ptr<XConnection> x;
    std::optional<Added> added;
    Window holder = 0; // owns the selections of the monitors this device added
    bool present = false;
    bool changed = false; // the server told of a change that update() has not looked at
    std::chrono::steady_clock::time_point lastAsked{};
};

} // namespace

RequestInput requestInput(const uint8_t* data, std::size_t size) {
    RequestInput input{};
    if (data) std::memcpy(input.data(), data, std::min(size, input.size()));
    return input;
}

RequestInput removeInput(uint32_t index) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
    return requestInput(bytes, sizeof bytes);
}

uint32_t indexOfRemoveInput(const RequestInput& input) {
    return static_cast<uint32_t>(input[0]) << 8 | input[1];
}

std::string monitorName(uint32_t index) {
    return monitorPrefix + std::to_string(index);
}

std::string findDevicePath() {
    {
        std::lock_guard lock(finderMutex);
        if (injectedFinder) return injectedFinder();
    }
    XConnection x;
    if (!x || !hasRandr15(x)) return {};
    return DisplayString(x.display);
}

void setDeviceFinder(std::function<std::string()> finder) {
    std::lock_guard lock(finderMutex);
    injectedFinder = std::move(finder);
}

int removeStaleMonitors() {
    auto x = std::make_unique<XConnection>();
    if (!*x || !hasRandr15(*x)) return 0;
    XRandrDevice device(std::move(x));
    std::lock_guard lock(xExtensionMutex());
    return device.removeStale();
}

bool isLiveMonitor(XConnection& x, const std::string& name) {
    if (!indexInName(name) || !x || x.lost) return false;
    const Atom atom = XInternAtom(x.display, name.c_str(), True);
    const bool live = atom != None && XGetSelectionOwner(x.display, atom) != None;
    takeXError();
    return live;
}

std::unique_ptr<Device> openDevice(const std::string& path, unsigned long& error) {
    const char* current = std::getenv("DISPLAY");
    auto x = std::make_unique<XConnection>();
    if (path.empty() || !current || !*x || !hasRandr15(*x)) {
        error = fileNotFound;
        return nullptr;
    }
    return std::make_unique<XRandrDevice>(std::move(x));
}

} // namespace vdisplay
