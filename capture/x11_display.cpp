#include "capture/x11_display.h"

#include "app/log.h"
#include "capture/capture.h"
#include "platform/x11_lock.h"

#include <mutex>
#include <set>
#include <stdexcept>

namespace {

// Errors are reported on the thread that made the request.
thread_local int lastXError = 0;

// Our connections; another part of the process (the windows' toolkit) may have handlers of its own for its
// connections, which keep getting their errors.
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

int onXError(Display* display, XErrorEvent* event) {
    if (XErrorHandler foreign = foreignErrorHandler.load(); foreign && !isOurs(display))
        return foreign(display, event);
    lastXError = event->error_code ? event->error_code : 1;
    return 0;
}

int onXIoError(Display* display) {
    if (XIOErrorHandler foreign = foreignIoErrorHandler.load(); foreign && !isOurs(display))
        return foreign(display);
    // Returning hands over to the per-connection exit handler below, which keeps the process alive.
    return 0;
}

void onXIoExit(Display*, void* data) {
    auto* connection = static_cast<XConnection*>(data);
    if (!connection->lost.exchange(true)) logLine("[capture] lost the connection to the X server");
}

} // namespace

void installXErrorHandlers() {
    std::lock_guard lock(installMutex);
    if (!xlibErrorHandler) {
        // Setting null installs Xlib's default; setting the current one back returns that default.
        xlibErrorHandler = XSetErrorHandler(XSetErrorHandler(nullptr));
        xlibIoErrorHandler = XSetIOErrorHandler(XSetIOErrorHandler(nullptr));
    }
    // Installed again whenever someone else replaced them, keeping theirs for their own connections.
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

XConnection::XConnection() {
    installXErrorHandlers();
    {
        std::lock_guard xLock(xExtensionMutex());
        display = XOpenDisplay(nullptr);
    }
    if (!display) throw std::runtime_error("XOpenDisplay failed");
    XSetIOErrorExitHandler(display, onXIoExit, this);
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
