#include "capture/x11_display.h"

#include "app/log.h"
#include "capture/capture.h"

#include <mutex>
#include <stdexcept>

namespace {

// Errors are reported on the thread that made the request.
thread_local int lastXError = 0;

int onXError(Display*, XErrorEvent* event) {
    lastXError = event->error_code ? event->error_code : 1;
    return 0;
}

int onXIoError(Display*) {
    // Returning hands over to the per-connection exit handler below, which keeps the process alive.
    return 0;
}

void onXIoExit(Display*, void* data) {
    auto* connection = static_cast<XConnection*>(data);
    if (!connection->lost.exchange(true)) logLine("[capture] lost the connection to the X server");
}

} // namespace

void installXErrorHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(onXError);
        XSetIOErrorHandler(onXIoError);
    });
}

int takeXError() {
    int code = lastXError;
    lastXError = 0;
    return code;
}

XConnection::XConnection() {
    installXErrorHandlers();
    display = XOpenDisplay(nullptr);
    if (!display) throw std::runtime_error("XOpenDisplay failed");
    XSetIOErrorExitHandler(display, onXIoExit, this);
}

XConnection::~XConnection() {
    if (display) XCloseDisplay(display);
}
