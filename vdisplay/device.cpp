// The virtual display's device: our own monitors over XRandR 1.5 on the console's display.
#include "platform/x11.h"
#include "vdisplay/internal.h"

#include <X11/extensions/Xrandr.h>

#include <algorithm>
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

class XRandrDevice : public Device {
public:
    explicit XRandrDevice(std::unique_ptr<XConnection> connection) : x(std::move(connection)) {
        std::lock_guard lock(xExtensionMutex());
        // Monitor changes come as screen change events: the keep-alive reads them without asking.
        XRRSelectInput(x->display, x->root(), RRScreenChangeNotifyMask);
        XSync(x->display, False);
        takeXError();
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

private:
    struct Added {
        uint32_t index = 0;
        ScreenSize before, grown;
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

    unsigned long add(uint32_t* outIndex) {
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
        const int width = std::min(std::max(firstWidth, minimumWidth), maxWidth - before.width);
        const int height = std::min(std::max(firstHeight, minimumHeight), maxHeight);
        if (width < minimumWidth || height < minimumHeight) return notEnoughMemory;

        // Millimetres keep the screen's density.
        const auto mm = [](int pixels, int mmTotal, int pixelsTotal) {
            return pixelsTotal > 0 ? static_cast<int>(static_cast<long>(pixels) * mmTotal / pixelsTotal) : 0;
        };
        ScreenSize grown = before;
        grown.width = before.width + width;
        grown.height = std::max(before.height, height);
        grown.mmWidth = mm(grown.width, before.mmWidth, before.width);
        grown.mmHeight = mm(grown.height, before.mmHeight, before.height);
        if (!setScreenSize(grown)) return generalFailure;

        XRRMonitorInfo* monitor = XRRAllocateMonitor(x->display, 0);
        if (!monitor) {
            setScreenSize(before);
            return notEnoughMemory;
        }
        const std::string name = monitorName(index);
        monitor->name = XInternAtom(x->display, name.c_str(), False);
        monitor->primary = False;
        monitor->automatic = False;
        monitor->x = before.width;
        monitor->y = 0;
        monitor->width = width;
        monitor->height = height;
        monitor->mwidth = mm(width, before.mmWidth, before.width);
        monitor->mheight = mm(height, before.mmHeight, before.height);
        XRRSetMonitor(x->display, x->root(), monitor);
        XRRFreeMonitors(monitor);
        XSync(x->display, False);
        if (takeXError() != 0) {
            setScreenSize(before);
            return generalFailure;
        }
        added = Added{index, before, grown};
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

    unsigned long remove(uint32_t index) {
        const Atom name = XInternAtom(x->display, monitorName(index).c_str(), True);
        if (name != None) {
            XRRDeleteMonitor(x->display, x->root(), name);
            XSync(x->display, False);
            takeXError(); // already gone: nothing to remove
        }
        if (added && added->index == index) {
            // Someone else who resized the screen since keeps their size.
            if (screenSize() == added->grown) setScreenSize(added->before);
            added.reset();
        }
        return 0;
    }

    std::unique_ptr<XConnection> x;
    std::optional<Added> added;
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
