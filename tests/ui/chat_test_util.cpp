/*
 * Helpers for tests that run a chat program as a child process, talk to it over two Unix sockets
 * and inspect its windows through X. A ChatHost first listens on both sockets, then starts the
 * program, accepts the two connections and swaps protocol lines, after which commands go out on
 * one and events come back on the other, one per line. Waits on the child take a deadline, so a
 * silent child ends in a false or empty result. XServer is independent of that channel: it reads
 * window properties, geometry and pixels over its own display connection.
 */
#include "chat_test_util.h"

#include <X11/Xlib.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace chattest {

namespace {

// Returns a listening descriptor, or -1 with nothing left open. The size check keeps room for the
// terminating zero that the zeroed address supplies. Close-on-exec keeps the spawned program from
// inheriting the listener.
int listenAt(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 1) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Clamped at 0 because poll takes a negative timeout as "wait forever". Fractions are cut off, so
// 2.7 ms left gives 2.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Also true when the peer has hung up, so the read that follows finds the end of the stream. The
// time left is worked out anew after each interrupting signal, and a deadline already past still
// allows one immediate check.
bool readable(int fd, Clock::time_point deadline) {
    pollfd entry{fd, POLLIN, 0};
    int rc;
    do
        rc = poll(&entry, 1, remainingMs(deadline));
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}

int acceptBefore(int listener, Clock::time_point deadline) {
    if (!readable(listener, deadline)) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

} // namespace

// Runs args[0], looked up on PATH, with this process's environment plus the given NAME=value
// entries. Returns -1 if it cannot be started. The args must not be empty.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    for (const std::string& added : environment) {
        // The key keeps its '=', so adding "A=1" replaces "A=0" but leaves "AB=0" alone. Without
        // the removal the child would get the name twice.
        const std::string key = added.substr(0, added.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
        env.push_back(added);
    }
    // These pointers refer into the strings of args and env, so they are collected only once env
    // has stopped changing.
    std::vector<char*> argv, envp;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

// Polls without blocking, so the deadline can be honoured. A child that exits with 3 gives 3, one
// killed by a signal gives -1, as does a failed wait, and one still running at the deadline gives
// nullopt. A result other than nullopt for an ended child also reaps it.
std::optional<int> exitCode(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 && errno != EINTR) return -1;
        if (Clock::now() > deadline) return std::nullopt;
        struct timespec pause {
            0, 10 * 1000 * 1000
        };
        nanosleep(&pause, nullptr);
    }
}

ChatHost::ChatHost() {
    // Short: a socket path has at most 107 bytes, and a test's temporary folder can be long.
    char pattern[] = "/tmp/tvxc-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("no folder for the chat sockets");
    folder_ = pattern;
    base_ = folder_ + "/chat";
    // Both sockets listen before any program is started, so the child can connect as soon as it
    // runs.
    listenOut_ = listenAt(base_ + "-out");
    listenIn_ = listenAt(base_ + "-in");
    if (listenOut_ < 0 || listenIn_ < 0) throw std::runtime_error("cannot listen on the chat sockets");
}

ChatHost::~ChatHost() {
    hangUp();
    // A pid already reaped may belong to another process by now, so it must not be signalled. The
    // wait after the kill leaves no zombie behind.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {listenOut_, listenIn_})
        if (fd >= 0) close(fd);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

// Both accepts and the greeting share one deadline. The protocol sent is the caller's choice,
// while the result depends on the child's own greeting matching uiProtocol. After a false return
// the child may still be running; the destructor ends it.
bool ChatHost::start(const std::string& program, const std::string& display,
                     const std::vector<std::string>& environment, int protocol) {
    std::vector<std::string> env = environment;
    env.push_back("DISPLAY=" + display);
    pid_ = spawn({program, "--chat-ui", base_}, env);
    if (pid_ <= 0) return false;
    const auto deadline = soon();
    out_ = acceptBefore(listenOut_, deadline);
    in_ = out_ >= 0 ? acceptBefore(listenIn_, deadline) : -1;
    if (in_ < 0) return false;
    // The protocol lines come first each way, as the host exchanges them.
    if (!send({{{"protocol", protocol}}})) return false;
    auto greeting = nextEvent(deadline);
    return greeting && uiProtocolOf(*greeting) == uiProtocol;
}

// Tells without waiting whether a connection is pending on either listener, and leaves it there
// unaccepted.
bool ChatHost::approached() const {
    pollfd waiting[2] = {{listenOut_, POLLIN, 0}, {listenIn_, POLLIN, 0}};
    return ::poll(waiting, 2, 0) > 0;
}

// A send may take only part of the bytes, so the loop goes on from the offset reached.
// MSG_NOSIGNAL turns a closed peer into a false return, where SIGPIPE would end the test process.
bool ChatHost::sendRaw(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(out_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool ChatHost::send(const std::vector<nlohmann::json>& commands) {
    std::string bytes;
    for (const auto& command : commands)
        bytes += command.dump() + "\n";
    return sendRaw(bytes);
}

// Returns one line without its newline. Bytes after it stay in buffer_ for the next call: reading
// "a\nb" returns "a" and keeps "b" until its newline arrives. Lines already buffered are handed
// out even after the deadline or a hang-up.
std::optional<std::string> ChatHost::nextEvent(Clock::time_point deadline) {
    for (;;) {
        const auto end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        if (in_ < 0 || !readable(in_, deadline)) return std::nullopt;
        char chunk[4096];
        const ssize_t n = recv(in_, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

// Waits for the child to close its end of the command connection. Anything it sends there is
// dropped, and a read error counts as closed too.
bool ChatHost::commandsClosed(Clock::time_point deadline) {
    while (readable(out_, deadline)) {
        char chunk[256];
        const ssize_t n = recv(out_, chunk, sizeof chunk, 0);
        if (n <= 0) return true;
    }
    return false;
}

// Setting each descriptor to -1 makes a second call harmless, which matters because the destructor
// calls this again.
void ChatHost::hangUp() {
    for (int* fd : {&out_, &in_})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

// Any result marks the child as reaped, which stops the destructor from killing it. A later call
// would find no child to wait for and give -1.
std::optional<int> ChatHost::exitCode(Clock::time_point deadline) {
    auto code = chattest::exitCode(pid_, deadline);
    if (code) reaped_ = true;
    return code;
}

// The error handler applies to the whole process, not just this connection. Xlib's default one
// would exit the process on such an error.
XServer::XServer(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
    if (!x_) throw std::runtime_error("cannot open " + display);
    // Windows come and go while the tree is walked: an error about one that went is no fault.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

XServer::~XServer() {
    XCloseDisplay(x_);
}

// Empty if the property is missing, the window is gone or the format is not 32. The request covers
// at most 1024 values.
std::vector<long> XServer::cardinals(Window window, const char* property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(x_, window, XInternAtom(x_, property, False), 0, 1024, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
        // Xlib hands out format 32 items as longs, even where a long has 64 bits, so they must not
        // be read as 32-bit integers.
        const long* values = reinterpret_cast<const long*>(data);
        out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
}

std::vector<std::string> XServer::atoms(Window window, const char* property) {
    std::vector<std::string> out;
    for (long atom : cardinals(window, property)) {
        char* name = XGetAtomName(x_, static_cast<Atom>(atom));
        if (name) out.emplace_back(name);
        if (name) XFree(name);
    }
    return out;
}

std::string XServer::utf8(Window window, const char* property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(x_, window, XInternAtom(x_, property, False), 0, 1 << 20, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) == Success &&
        data && format == 8)
        out.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return out;
}

// Looks two levels deep, so it finds a client with or without a frame around it. Both pid and role
// must match, since one process can own several windows. Returns 0 if none does.
Window XServer::findWindow(pid_t pid, const std::string& role) {
    // Below the root come the window manager's frames, below them the clients.
    std::vector<Window> candidates;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            candidates.push_back(children[i]);
            Window* inner = nullptr;
            unsigned innerCount = 0;
            if (XQueryTree(x_, children[i], &root, &parent, &inner, &innerCount)) {
                candidates.insert(candidates.end(), inner, inner + innerCount);
                if (inner) XFree(inner);
            }
        }
        if (children) XFree(children);
    }
    for (Window window : candidates) {
        const auto pids = cardinals(window, "_NET_WM_PID");
        if (!pids.empty() && pids[0] == pid && utf8(window, "WM_WINDOW_ROLE") == role) return window;
    }
    return 0;
}

Window XServer::findTransientFor(Window owner) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        std::vector<Window> candidates{children[i]};
        Window* inner = nullptr;
        unsigned innerCount = 0;
        if (XQueryTree(x_, children[i], &root, &parent, &inner, &innerCount)) {
            candidates.insert(candidates.end(), inner, inner + innerCount);
            if (inner) XFree(inner);
        }
        // There is no break here, so within one top-level window the last match wins; the outer
        // loop then stops.
        for (Window window : candidates) {
            Window transientFor = 0;
            if (XGetTransientForHint(x_, window, &transientFor) && transientFor == owner) found = window;
        }
    }
    if (children) XFree(children);
    return found;
}

// A window without the property gives 0, the same value as WithdrawnState.
long XServer::wmState(Window window) {
    const auto state = cardinals(window, "WM_STATE");
    return state.empty() ? 0 : state[0];
}

bool XServer::viewable(Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(x_, window, &attributes) && attributes.map_state == IsViewable;
}

bool XServer::urgent(Window window) {
    XWMHints* hints = XGetWMHints(x_, window);
    const bool set = hints && (hints->flags & XUrgencyHint);
    if (hints) XFree(hints);
    return set;
}

// A window's own x and y are relative to its parent, which may be a frame, so its origin is
// translated to root coordinates. An empty rectangle means the window could not be read.
Rect XServer::clientArea(Window window) {
    XWindowAttributes attributes{};
    Window child = 0;
    int x = 0, y = 0;
    if (!XGetWindowAttributes(x_, window, &attributes) ||
        !XTranslateCoordinates(x_, window, DefaultRootWindow(x_), 0, 0, &x, &y, &child))
        return {};
    return {x, y, attributes.width, attributes.height};
}

// Grows the client area by the borders. A 400x300 client at (104, 130) with extents 4, 4, 30, 4
// gives 408x334 at (100, 100). Without extents the client area itself is returned.
Rect XServer::frame(Window window) {
    Rect area = clientArea(window);
    const auto extents = cardinals(window, "_NET_FRAME_EXTENTS"); // left, right, top, bottom
    if (extents.size() != 4) return area;
    return {area.x - static_cast<int>(extents[0]), area.y - static_cast<int>(extents[2]),
            area.width + static_cast<int>(extents[0] + extents[1]),
            area.height + static_cast<int>(extents[2] + extents[3])};
}

// The property holds four numbers per desktop; the first four, used here, describe the first
// desktop.
Rect XServer::workArea() {
    const auto area = cardinals(DefaultRootWindow(x_), "_NET_WORKAREA");
    if (area.size() < 4) return {};
    return {static_cast<int>(area[0]), static_cast<int>(area[1]), static_cast<int>(area[2]),
            static_cast<int>(area[3])};
}

// Raw image bytes, row padding included, for comparing captures of equal size. The part is
// relative to the window's own origin. An empty string means the capture failed.
std::string XServer::pixels(XWindow window, const Rect& part) {
    XImage* image = XGetImage(x_, window, part.x, part.y, static_cast<unsigned>(part.width),
                              static_cast<unsigned>(part.height), AllPlanes, ZPixmap);
    if (!image) return {};
    std::string out(image->data, static_cast<std::size_t>(image->bytes_per_line) * image->height);
    XDestroyImage(image);
    return out;
}

// A client may keep its user time on a separate window named by the second property, so that one
// is tried when the window has no time itself. -1 means no time was found, as distinct from a
// stored 0.
long XServer::userTime(XWindow window) {
    auto time = cardinals(window, "_NET_WM_USER_TIME");
    const auto holder = cardinals(window, "_NET_WM_USER_TIME_WINDOW");
    if (time.empty() && !holder.empty())
        time = cardinals(static_cast<XWindow>(holder[0]), "_NET_WM_USER_TIME");
    return time.empty() ? -1 : time[0];
}

XWindow XServer::active() {
    const auto active = cardinals(DefaultRootWindow(x_), "_NET_ACTIVE_WINDOW");
    return active.empty() ? 0 : static_cast<XWindow>(active[0]);
}

} // namespace chattest
