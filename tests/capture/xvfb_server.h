// A private Xvfb for one test process: its own display number (-displayfd), DISPLAY set while it runs.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

class XvfbServer {
public:
    explicit XvfbServer(const std::string& screen = "1920x1080x24") {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 3);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-noreset", "-nolisten",
                   "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (number.empty()) throw std::runtime_error("Xvfb did not start");
        display = ":" + number;
        setenv("DISPLAY", display.c_str(), 1);
    }

    ~XvfbServer() { stop(); }

    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    // Runs a command (argument list, no shell) against this display; its exit code.
    int run(const std::vector<std::string>& args) const {
        pid_t child = fork();
        if (child == 0) {
            std::vector<char*> argv;
            for (const auto& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string display;

private:
    pid_t pid = -1;
};

// Paints BGRA pixels onto the root window at (x, y).
inline void paintRoot(int x, int y, int width, int height, std::vector<uint8_t> bgra) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) throw std::runtime_error("XOpenDisplay failed");
    XImage* image =
        XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), DefaultDepth(d, DefaultScreen(d)), ZPixmap, 0,
                     reinterpret_cast<char*>(bgra.data()), width, height, 32, width * 4);
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XPutImage(d, DefaultRootWindow(d), gc, image, 0, 0, x, y, width, height);
    XSync(d, False);
    image->data = nullptr;
    XDestroyImage(image);
    XFreeGC(d, gc);
    XCloseDisplay(d);
}

// A picture whose every pixel tells its own position.
inline std::vector<uint8_t> positionPattern(int width, int height, int seed = 0) {
    std::vector<uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            p[0] = static_cast<uint8_t>(x * 7 + seed);
            p[1] = static_cast<uint8_t>(y * 13 + x / 256);
            p[2] = static_cast<uint8_t>((x ^ y) + seed * 3);
            p[3] = 0;
        }
    return pixels;
}

inline void warpPointer(int x, int y) {
    Display* d = XOpenDisplay(nullptr);
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    XSync(d, False);
    XCloseDisplay(d);
}
