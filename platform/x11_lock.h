// One lock for the whole process around Xlib's extension bookkeeping. Opening or closing a
// connection, an extension's first request on a connection, and every XRandR request touch lists
// that libXext, libXrandr and friends share between all connections without locking them, even after
// XInitThreads: two threads doing that at once, each on its own connection, corrupt the heap. Plain
// requests on a connection that has already set up its extensions need no lock.
#pragma once

#include <mutex>

inline std::mutex& xExtensionMutex() {
    static std::mutex mutex;
    return mutex;
}
