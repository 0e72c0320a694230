#include "platform/x11.h"

#include <X11/extensions/Xrandr.h>

#include <set>

namespace {

// Errors are reported on the thread that made the request.
thread_local int lastXError = 0;
// A handler of someone else may chain back to ours: an error is passed on once.
thread_local bool passingOn = false;

std::mutex handlerMutex;
std::multiset<Display*> ourDisplays; // a closed address may come back at once for another one
std::mutex installMutex;             // never held together with handlerMutex
std::atomic<XErrorHandler> foreignErrorHandler{nullptr};
std::atomic<XIOErrorHandler> foreignIoErrorHandler{nullptr};
// Xlib's own handlers end the process: never passed on to.
XErrorHandler xlibErrorHandler = nullptr;
XIOErrorHandler xlibIoErrorHandler = nullptr;

bool isOurs(Display* display) {
    std::lock_guard lock(handlerMutex);
    return ourDisplays.count(display) != 0;
}

template <class Handler, class... Args> int passOn(Handler foreign, Args... args) {
    if (!foreign || passingOn) return 0;
    passingOn = true;
    int result = foreign(args...);
    passingOn = false;
    return result;
}

int onXError(Display* display, XErrorEvent* event) {
    if (!isOurs(display)) return passOn(foreignErrorHandler.load(), display, event);
    lastXError = event->error_code ? event->error_code : 1;
    return 0;
}

int onXIoError(Display* display) {
    if (!isOurs(display)) return passOn(foreignIoErrorHandler.load(), display);
    // Returning hands over to the connection's exit handler, which keeps the process alive.
    return 0;
}

} // namespace

void installXErrorHandlers() {
    std::lock_guard lock(installMutex);
    if (!xlibErrorHandler) {
        // Setting null installs Xlib's default; setting the current one back returns that default.
        xlibErrorHandler = XSetErrorHandler(XSetErrorHandler(nullptr));
        xlibIoErrorHandler = XSetIOErrorHandler(XSetIOErrorHandler(nullptr));
    }
    XErrorHandler previous = XSetErrorHandler(onXError);
    if (previous != onXError) foreignErrorHandler = previous == xlibErrorHandler ? nullptr : previous;
    XIOErrorHandler previousIo = XSetIOErrorHandler(onXIoError);
    if (previousIo != onXIoError)
        foreignIoErrorHandler = previousIo == xlibIoErrorHandler ? nullptr : previousIo;
}

int takeXError() {
    int code = lastXError;
    lastXError = 0;
    return code;
}

XConnection::XConnection(std::function<void()> lostHandler)
    : XConnection(std::string(), std::move(lostHandler)) {}

XConnection::XConnection(const std::string& name, std::function<void()> lostHandler)
    : onLost(std::move(lostHandler)) {
    installXErrorHandlers();
    {
        std::lock_guard xLock(xExtensionMutex());
        display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    }
    if (!display) return;
    XSetIOErrorExitHandler(display, onIoExit, this);
    std::lock_guard lock(handlerMutex);
    ourDisplays.insert(display);
}

XConnection::~XConnection() {
    if (!display) return;
    {
        // Closing runs the extensions' close hooks, which edit their shared lists.
        std::lock_guard xLock(xExtensionMutex());
        XCloseDisplay(display);
    }
    std::lock_guard lock(handlerMutex);
    if (auto it = ourDisplays.find(display); it != ourDisplays.end()) ourDisplays.erase(it);
}

void XConnection::onIoExit(Display*, void* self) {
    auto* connection = static_cast<XConnection*>(self);
    if (!connection->lost.exchange(true) && connection->onLost) connection->onLost();
}

std::vector<XMonitor> queryXMonitors(XConnection& x) {
    std::vector<XMonitor> monitors;
    if (!x || x.lost) return monitors;
    int eventBase = 0, errorBase = 0;
    {
        std::lock_guard xLock(xExtensionMutex());
        if (XRRQueryExtension(x.display, &eventBase, &errorBase)) {
            int count = 0;
            XRRMonitorInfo* list = XRRGetMonitors(x.display, x.root(), True, &count);
            for (int i = 0; list && i < count; ++i) {
                XMonitor monitor{list[i].x,
                                 list[i].y,
                                 list[i].x + list[i].width,
                                 list[i].y + list[i].height,
                                 list[i].primary != 0,
                                 {}};
                if (char* name = list[i].name ? XGetAtomName(x.display, list[i].name) : nullptr) {
                    monitor.name = name;
                    XFree(name);
                }
                monitors.push_back(std::move(monitor));
            }
            if (list) XRRFreeMonitors(list);
        }
    }
    takeXError();
    return monitors;
}
