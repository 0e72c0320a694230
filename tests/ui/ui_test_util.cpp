#include "ui_test_util.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace uitest {

bool closeLikeAWindowManager(const std::string& display, unsigned long window) {
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(x, window, False, NoEventMask, &event) != 0;
    XSync(x, False);
    XCloseDisplay(x);
    return sent;
}

namespace {

void append32(std::vector<unsigned char>& out, uint32_t value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    out.insert(out.end(), bytes, bytes + 4);
}

} // namespace

// The property in this machine's byte order: a header (order, serial, count), then each setting as
// type, name length, name padded to 4 bytes, its serial and the value.
XSettings::XSettings(const std::string& display, const std::vector<std::pair<std::string, int>>& settings) {
    x_ = XOpenDisplay(display.c_str());
    if (!x_) return;
    const uint16_t probe = 1;
    std::vector<unsigned char> data = {static_cast<unsigned char>(*reinterpret_cast<const uint8_t*>(&probe) ? LSBFirst : MSBFirst), 0, 0, 0};
    append32(data, 1);
    append32(data, static_cast<uint32_t>(settings.size()));
    for (const auto& [name, value] : settings) {
        const auto length = static_cast<uint16_t>(name.size());
        data.push_back(0); // an integer
        data.push_back(0);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&length);
        data.insert(data.end(), bytes, bytes + 2);
        data.insert(data.end(), name.begin(), name.end());
        while (data.size() % 4)
            data.push_back(0);
        append32(data, 0);
        append32(data, static_cast<uint32_t>(value));
    }
    const Window owner = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
    const Atom type = XInternAtom(x_, "_XSETTINGS_SETTINGS", False);
    XChangeProperty(x_, owner, type, type, 8, PropModeReplace, data.data(), static_cast<int>(data.size()));
    const Atom selection = XInternAtom(x_, ("_XSETTINGS_S" + std::to_string(DefaultScreen(x_))).c_str(), False);
    XSetSelectionOwner(x_, selection, owner, CurrentTime);
    if (XGetSelectionOwner(x_, selection) == owner) owner_ = owner;
    XSync(x_, False);
}

XSettings::~XSettings() {
    if (x_) XCloseDisplay(x_); // the owner's window, and with it the selection, goes too
}

bool offersClose(const std::string& display, unsigned long window) {
    constexpr long functionsGiven = 1, all = 1, close = 0x20;
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return true;
    const Atom hints = XInternAtom(x, "_MOTIF_WM_HINTS", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool offered = true;
    if (XGetWindowProperty(x, window, hints, 0, 5, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        data && format == 32 && count >= 2) {
        const long* values = reinterpret_cast<const long*>(data);
        if (values[0] & functionsGiven)
            offered = (values[1] & all) ? !(values[1] & close) : (values[1] & close) != 0;
    }
    if (data) XFree(data);
    XCloseDisplay(x);
    return offered;
}

std::string rootWithOwnSession(const std::string& display) {
    char pattern[] = "/tmp/tovrex-ui-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    std::filesystem::create_directories(folder + "/run/tovrex");
    std::ofstream(folder + "/run/tovrex/console-session")
        << "ID=1\nUSER=" << getpwuid(geteuid())->pw_name << "\nDISPLAY=" << display << "\n";
    setenv("TOVREX_ROOT", folder.c_str(), 1);
    return folder;
}

std::vector<int> windowGeometry(const testsupport::Xvfb& xvfb, unsigned long window) {
    const std::string out = xvfb.output({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)});
    std::vector<int> values;
    for (const char* key : {"X=", "Y=", "WIDTH=", "HEIGHT="}) {
        const auto at = out.find(std::string("\n") + key);
        values.push_back(at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 1 + std::strlen(key)));
    }
    return values;
}

int Picture::count(int x, int y, int w, int h, Colour colour, int tolerance) const {
    int found = 0;
    for (int row = std::max(y, 0); row < std::min(y + h, height); ++row)
        for (int column = std::max(x, 0); column < std::min(x + w, width); ++column) {
            const uint8_t* p = &rgb[(static_cast<std::size_t>(row) * width + column) * 3];
            if (std::abs(p[0] - colour.r) <= tolerance && std::abs(p[1] - colour.g) <= tolerance &&
                std::abs(p[2] - colour.b) <= tolerance)
                ++found;
        }
    return found;
}

int Picture::inked(int x, int y, int w, int h) const {
    const int clipped = std::max(0, std::min(x + w, width) - std::max(x, 0)) *
                        std::max(0, std::min(y + h, height) - std::max(y, 0));
    return clipped - count(x, y, w, h, {255, 255, 255});
}

// A binary PPM (P6, maximum 255) as ImageMagick writes it.
Picture pictureOf(const testsupport::Xvfb& xvfb, unsigned long window) {
    // import asks for a click on a window when it cannot find the one named: never wait for that.
    const std::string ppm =
        xvfb.output({"timeout", "20", "import", "-window", std::to_string(window), "-depth", "8", "ppm:-"});
    std::istringstream in(ppm);
    std::string magic;
    int width = 0, height = 0, maximum = 0;
    in >> magic >> width >> height >> maximum;
    in.get();
    Picture picture;
    const std::size_t size = static_cast<std::size_t>(width) * height * 3;
    if (magic != "P6" || maximum != 255 || width <= 0 || height <= 0) return picture;
    const std::size_t start = static_cast<std::size_t>(in.tellg());
    if (ppm.size() < start + size) return picture;
    picture.width = width;
    picture.height = height;
    picture.rgb.assign(ppm.begin() + static_cast<std::ptrdiff_t>(start),
                       ppm.begin() + static_cast<std::ptrdiff_t>(start + size));
    return picture;
}

bool savePicture(const testsupport::Xvfb& xvfb, unsigned long window, const std::string& file) {
    return xvfb.run({"timeout", "20", "import", "-window", std::to_string(window), file}) == 0;
}

} // namespace uitest
