// Video benchmark, run by hand: colour conversion against libyuv, bands, MIT-SHM grab, and the whole
// capture + conversion + encoding of a desktop picture. Uses $DISPLAY, or starts a private Xvfb.
#include "capture/capture.h"
#include "capture/x_paint.h"
#include "platform/x11.h"
#include "support/xvfb.h"
#include "video/convert.h"
#include "video/encoder.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <libyuv/convert.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double median, p95;
};

Figures measure(int runs, const std::function<void(int)>& body) {
    body(0); // warm-up
    std::vector<double> ms;
    for (int i = 1; i <= runs; ++i) {
        auto start = Clock::now();
        body(i);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

// A private Xvfb of the given size as $DISPLAY, unless one is given.
std::unique_ptr<testsupport::Xvfb> privateXvfb(const std::string& screen) {
    if (std::getenv("DISPLAY")) return nullptr;
    auto xvfb = std::make_unique<testsupport::Xvfb>();
    if (!xvfb->start(screen)) return nullptr;
    xvfb->exportDisplay();
    return xvfb;
}

// Something like a desktop: a gradient, window frames, lines of small glyph-like marks.
std::vector<uint8_t> desktopPicture(int width, int height) {
    std::vector<uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            p[0] = static_cast<uint8_t>(120 + y * 100 / height);
            p[1] = static_cast<uint8_t>(60 + x * 60 / width);
            p[2] = 40;
        }
    for (int w = 0; w < 5; ++w) {
        int left = static_cast<int>(random() % (width / 2)), top = static_cast<int>(random() % (height / 2));
        int right = std::min(width, left + width / 3), bottom = std::min(height, top + height / 3);
        for (int y = top; y < bottom; ++y)
            for (int x = left; x < right; ++x) {
                uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
                bool text = (y - top) % 18 < 12 && (x - left) % 9 < 7 && (random() % 3 == 0);
                uint8_t v = y - top < 24 ? 200 : text ? 30 : 245;
                p[0] = p[1] = p[2] = v;
            }
    }
    return pixels;
}

void paint(Display* d, std::vector<uint8_t>& pixels, int width, int height) {
    XImage* image =
        XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), DefaultDepth(d, DefaultScreen(d)), ZPixmap, 0,
                     reinterpret_cast<char*>(pixels.data()), width, height, 32, width * 4);
    putOnRoot(d, image, 0, 0);
}

// A typing-like change: one small block of the picture differs from the last.
void typeSomething(Display* d, int frame) {
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XSetForeground(d, gc, (frame * 2654435761u) & 0xFFFFFF);
    XFillRectangle(d, DefaultRootWindow(d), gc, 200 + (frame % 80) * 9, 300 + (frame / 80 % 20) * 18, 7, 12);
    XSync(d, False);
    XFreeGC(d, gc);
}

void conversion(int width, int height, int runs) {
    std::vector<uint8_t> picture(static_cast<std::size_t>(width) * height * 4);
    std::mt19937 random(1);
    for (auto& byte : picture)
        byte = static_cast<uint8_t>(random());
    std::vector<uint8_t> planes(static_cast<std::size_t>(width) * height * 3 / 2);
    uint8_t* y = planes.data();
    uint8_t* u = y + width * height;
    uint8_t* v = u + (width / 2) * (height / 2);
    // Side by side in one loop, so that the machine's load hits every candidate alike.
    std::vector<double> times[4];
    auto timed = [&](int which, const std::function<void()>& body) {
        auto start = Clock::now();
        body();
        times[which].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    };
    for (int i = 0; i <= runs; ++i) {
        timed(0, [&] {
            libyuv::ARGBToI420(picture.data(), width * 4, y, width, u, width / 2, v, width / 2, width,
                               height);
        });
        timed(1, [&] {
            convertBgraBandWith(SimdLevel::Scalar, picture.data(), width * 4, width, height, y, u, v, 1,
                                width / 2, 0, height / 2);
        });
        timed(2, [&] {
            convertBgraBandWith(bestSimdLevel(), picture.data(), width * 4, width, height, y, u, v, 1,
                                width / 2, 0, height / 2);
        });
        timed(3, [&] {
            convertBgraToYuv420(picture.data(), width * 4, width, height, y, u, v, 1, width / 2, 4);
        });
    }
    auto figures = [&](int which) {
        std::vector<double>& ms = times[which];
        ms.erase(ms.begin()); // warm-up
        std::sort(ms.begin(), ms.end());
        return Figures{ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
    };
    const Figures libyuv = figures(0), scalar = figures(1), best = figures(2), bands = figures(3);
    std::printf(
        "conversion %dx%d (median / p95 ms): libyuv ARGBToI420 %.3f / %.3f | ours scalar %.3f / %.3f | ours "
        "%s 1 thread %.3f / %.3f (%.2fx libyuv) | %s 4 bands %.3f / %.3f (%.2fx faster than 1 thread)\n",
        width, height, libyuv.median, libyuv.p95, scalar.median, scalar.p95, simdLevelName(bestSimdLevel()),
        best.median, best.p95, best.median / libyuv.median, simdLevelName(bestSimdLevel()), bands.median,
        bands.p95, best.median / bands.median);
}

void pipeline(Display* d, int width, int height, int runs) {
    unsetenv("TOVREX_CAPTURE");
    auto grabber = createScreenCapture({0, 0, width, height});
    auto encoder = createVideoEncoder(grabber->width, grabber->height, 30, 4000);
    std::vector<double> capture, convert, encode;
    uint64_t bytes = 0;
    int units = 0;
    auto start = Clock::now();
    auto total = measure(runs, [&](int i) {
        typeSomething(d, i); // outside the grabber, but inside the figure: kept tiny
        auto t0 = Clock::now();
        grabber->capture();
        capture.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        const auto* unit = encoder->encode(grabber->pixels, grabber->width * 4, i == 0);
        convert.push_back(encoder->convertMs);
        encode.push_back(encoder->encodeMs);
        if (i > 0) {
            bytes += unit->size();
            units += 1;
        }
    });
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf(
        "capture+convert+encode %dx%d, %s, %s: total median %.2f ms, p95 %.2f ms | capture %.2f, convert "
        "%.2f, encode %.2f ms (medians) | %.1f fps flat out, %.0f kbps @30fps\n",
        grabber->width, grabber->height, grabber->name(), encoder->name(), total.median, total.p95,
        median(capture), median(convert), median(encode), (runs + 1) / seconds,
        units ? static_cast<double>(bytes) * 8 / units * 30 / 1000 : 0.0);
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    auto xvfb = privateXvfb("1920x1080x24");
    setenv("TOVREX_ENCODER", "sw", 0);
    std::printf("video benchmark: %d runs each, %u logical processors, conversion path %s\n", runs,
                std::thread::hardware_concurrency(), simdLevelName(bestSimdLevel()));
    conversion(1920, 1080, runs);
    conversion(1280, 720, runs);

    auto connection = std::make_unique<XConnection>();
    Display* d = connection->display;
    if (!d) {
        std::printf("no X display\n");
        return 1;
    }
    const int width = std::min(1920, DisplayWidth(d, DefaultScreen(d)));
    const int height = std::min(1080, DisplayHeight(d, DefaultScreen(d)));
    auto desktop = desktopPicture(width, height);
    paint(d, desktop, width, height);
    {
        auto shm = makeShmCapture({0, 0, width, height});
        shm->drawCursor = true;
        auto still = measure(runs, [&](int) { shm->capture(); });
        auto moving = measure(runs, [&](int i) {
            typeSomething(d, i);
            shm->capture();
        });
        GdiCapture plain({0, 0, width, height});
        auto xgetimage = measure(runs / 2, [&](int) { plain.capture(); });
        std::printf(
            "grab %dx%d (median / p95 ms): MIT-SHM still screen %.3f / %.3f, MIT-SHM typing %.3f / %.3f "
            "(includes the tiny X drawing), XGetImage %.3f / %.3f\n",
            width, height, still.median, still.p95, moving.median, moving.p95, xgetimage.median,
            xgetimage.p95);
    }
    pipeline(d, width, height, runs);
    if (width >= 1280 && height >= 720) {
        // 720p: the same desktop on a monitor of that size, so MIT-SHM serves it.
        connection.reset();
        d = nullptr;
        if (xvfb) {
            xvfb.reset();
            unsetenv("DISPLAY");
        }
        // Only a private Xvfb can be given another size.
        if (!std::getenv("DISPLAY")) {
            xvfb = privateXvfb("1280x720x24");
            if (xvfb) connection = std::make_unique<XConnection>();
            d = connection ? connection->display : nullptr;
            if (d) {
                auto small = desktopPicture(1280, 720);
                paint(d, small, 1280, 720);
                pipeline(d, 1280, 720, runs);
            }
        }
    }
    return 0;
}
