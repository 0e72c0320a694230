// "--bench N": grab, convert and encode N pictures with the session's own grabber and encoder choice.
#include "capture/capture.h"
#include "video/encoder.h"
#include "video/video.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>

int runBenchmark(const Options& options, int frames) {
    try {
        frames = std::max(1, frames);
        const Rect rect = monitorRect(0);
        std::unique_ptr<ScreenCapture> grabber;
        const char* label = "screen capture";
        if (options.testPattern) {
            grabber = std::make_unique<GdiCapture>(rect);
            label = "test pattern (full-screen motion)";
        } else {
            grabber = createScreenCapture(rect);
        }
        auto encoder = createVideoEncoder(grabber->width, grabber->height, options.fps, options.bitrate);
        std::printf("benchmark: %dx%d, %d frames, %s, capture %s, encoder %s\n", grabber->width,
                    grabber->height, frames, label, grabber->name(), encoder->name());
        std::fflush(stdout);
        double captureSum = 0, convertSum = 0, encodeSum = 0;
        uint64_t bytes = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < frames; ++i) {
            const auto grabStart = std::chrono::steady_clock::now();
            if (options.testPattern)
                drawTestPattern(*grabber, i);
            else if (grabber->capture() == GrabStatus::rebuild)
                throw std::runtime_error(grabber->failure());
            captureSum +=
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - grabStart)
                    .count();
            const auto* unit = encoder->encode(grabber->pixels, grabber->width * 4, i == 0);
            bytes += unit->size();
            convertSum += encoder->convertMs;
            encodeSum += encoder->encodeMs;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf(
            "avg per frame: capture %.1f ms, convert %.1f ms, encode %.1f ms -> %.1f fps, %.0f kbps @30fps\n",
            captureSum / frames, convertSum / frames, encodeSum / frames, frames / seconds,
            static_cast<double>(bytes) * 8 / frames * 30 / 1000);
        std::fflush(stdout);
        encoder.reset();
        grabber.reset();
        return 0;
    } catch (const std::exception& error) {
        std::printf("benchmark failed: %s\n", error.what());
        std::fflush(stdout);
        return 1;
    }
}
