// The video pump: newest picture from the frame slot, encoded, sent on the track and/or the relay.
#include "app/log.h"
#include "app/running.h"
#include "capture/capture.h"
#include "capture/viewer_link.h"
#include "video/bitrate.h"
#include "video/encoder.h"
#include "video/video.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::mutex turnHookMutex;
std::function<void()> turnHook;

void runTurnHook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(turnHookMutex);
        hook = turnHook;
    }
    if (hook) hook();
}
using std::chrono::milliseconds;

// Logs a text once until another text was logged in between.
class OnceLog {
public:
    void operator()(const std::string& text) {
        if (text != last) logLine(text);
        last = text;
    }
    void reset() { last.clear(); }

private:
    std::string last;
};

struct Window {
    Clock::time_point start = Clock::now();
    int sent = 0;
    int encoded = 0;
    int refused = 0;
    uint64_t bytes = 0;
    double convertSum = 0;
    double encodeSum = 0;
};

class StreamLoop {
public:
    explicit StreamLoop(const Options& options)
        : fps(std::max(1, options.fps)),
          control(
              options.bitrate, [] { return Clock::now(); },
              [this] { return viewer ? viewer->bufferedAmount() : 0; }) {
        setTargetBitrate(control.bitrate());
    }

    void turn() {
        viewer = currentStreamViewer();
        if (!viewer || !viewer->takesVideo()) {
            viewer.reset();
            restoreConfiguredBitrate();
            std::this_thread::sleep_for(milliseconds(50));
            return;
        }
        if (viewer != lastStreamed.lock()) {
            // A new viewer starts at the configured bitrate with a window of its own: the refusals
            // of the one before must not count against it, whether or not an idle time came between.
            restoreConfiguredBitrate();
            window = Window{};
            lastStreamed = viewer;
        }
        runTurnHook();
        if (takePicture()) {
            // The session changed during the wait: this turn takes nothing of the new one's, its
            // key-frame request included, and the next turn serves it.
            if (currentStreamViewer() != viewer) return;
            encodeAndSend(*viewer);
        }
        statistics();
    }

private:
    void restoreConfiguredBitrate() {
        if (auto kbps = control.onIdle()) {
            if (encoder) encoder->setBitrate(*kbps);
            setTargetBitrate(*kbps);
        }
    }

    // True when a picture is to be encoded now.
    bool takePicture() {
        const uint64_t had = picture.sequence;
        // A key-frame request waits for the first picture instead of waking the loop at once.
        const uint64_t newest = takeNewestPicture(picture, milliseconds(100), [](uint64_t newest) {
            return !hostRunning.load() || (keyFrameRequestPending() && newest != 0);
        });
        bool encode = newest != 0 && (newest != had || keyFrameRequestPending() ||
                                      Clock::now() - lastSent > std::chrono::seconds(1));
        return encode && !picture.pixels.empty() && picture.width > 0 && picture.height > 0;
    }

    void encodeAndSend(StreamViewer& session) {
        const std::vector<uint8_t>* unit = nullptr;
        Clock::time_point t;
        bool force = false;
        try {
            if (!encoder || picture.width != encoderWidth || picture.height != encoderHeight) {
                auto fresh = createVideoEncoder(picture.width, picture.height, fps, control.bitrate());
                encoder = std::move(fresh);
                encoderWidth = picture.width;
                encoderHeight = picture.height;
                requestKeyFrame();
                logLine("[stream] " + std::to_string(encoderWidth) + "x" + std::to_string(encoderHeight) +
                        " @" + std::to_string(fps) + "fps, " + std::to_string(control.bitrate()) +
                        " kbps, encoder: " + encoder->name());
                updateStreamStats([&](StreamStats& stats) { stats.encoder = encoder->name(); });
            }
            force = takeKeyFrameRequest();
            t = Clock::now();
            unit = encoder->encode(picture.pixels.data(), picture.stride, force);
            window.encoded += 1;
            window.convertSum += encoder->convertMs;
            window.encodeSum += encoder->encodeMs;
            encoderErrors.reset();
        } catch (const std::exception& error) {
            encoderErrors(std::string("[stream] encoder error: ") + error.what());
            if (encoder && encoder->isHardware()) {
                logLine("[stream] switching to the software encoder");
                disableHardwareEncoder();
            }
            encoder.reset();
            std::this_thread::sleep_for(milliseconds(200));
            return;
        }
        // A key frame asked for the session that replaced this one meanwhile is asked for again.
        if (force && currentStreamViewer().get() != &session) requestKeyFrame();
        if (unit->empty()) return;
        send(session, *unit, encoder->keyFrame, t);
    }

    // Sending is never an encoder failure: a track that closed or refused only loses this picture.
    bool sendOnTrack(StreamViewer& session, const std::vector<uint8_t>& unit, double seconds) {
        try {
            bool sent = session.sendTrackFrame(unit.data(), unit.size(), seconds);
            trackErrors.reset();
            return sent;
        } catch (const std::exception& error) {
            trackErrors(std::string("[stream] video track send failed: ") + error.what());
            return false;
        }
    }

    bool sendThroughRelay(StreamViewer& session, const std::vector<uint8_t>& unit, bool key, uint64_t micros) {
        try {
            return session.sendRelayFrame(unit.data(), unit.size(), key, micros);
        } catch (const std::exception&) {
            return false;
        }
    }

    void send(StreamViewer& session, const std::vector<uint8_t>& unit, bool key, Clock::time_point t) {
        const auto sinceStart = std::max(Clock::duration::zero(), t - session.startedAt());
        const double seconds = std::chrono::duration<double>(sinceStart).count();
        const uint64_t micros =
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(sinceStart).count());
        const StreamViewer::Route route = session.routePicture();
        bool sent = route.track && sendOnTrack(session, unit, seconds);
        if (route.relay) {
            if (!sendThroughRelay(session, unit, key, micros)) {
                backOff(t);
                return;
            }
            sent = true;
        }
        if (sent) {
            lastSent = t;
            window.sent += 1;
            window.bytes += unit.size();
        }
    }

    void backOff(Clock::time_point) {
        requestKeyFrame();
        window.refused += 1;
        if (auto kbps = control.onRefusedSend()) {
            encoder->setBitrate(*kbps);
            setTargetBitrate(*kbps);
            logLine("[stream] connection too slow: bitrate lowered to " + std::to_string(*kbps) + " kbps");
        }
        std::this_thread::sleep_for(milliseconds(20));
    }

    void statistics() {
        const auto now = Clock::now();
        if (now - window.start < std::chrono::seconds(1)) return;
        const double seconds = std::chrono::duration<double>(now - window.start).count();
        const double captureMean = takeMeanCaptureMs();
        const double fpsSent = window.sent / seconds;
        const double kbps = static_cast<double>(window.bytes) * 8 / seconds / 1000;
        const double convertMean = window.encoded ? window.convertSum / window.encoded : 0;
        const double encodeMean = window.encoded ? window.encodeSum / window.encoded : 0;
        updateStreamStats([&](StreamStats& stats) {
            stats.fps = fpsSent;
            stats.kbps = kbps;
            stats.captureMs = captureMean;
            stats.convertMs = convertMean;
            stats.encodeMs = encodeMean;
            stats.width = encoderWidth;
            stats.height = encoderHeight;
            stats.dropped = static_cast<uint64_t>(window.refused);
        });
        if (++windows % 5 == 0) {
            char text[256];
            std::snprintf(text, sizeof text,
                          "[stream] %.1f fps sent, %.0f kbps (target %d) | capture %.1f ms, convert %.1f ms, "
                          "encode %.1f ms",
                          fpsSent, kbps, control.bitrate(), captureMean, convertMean, encodeMean);
            logLine(text);
        }
        if (encoder) {
            if (auto raised = control.onWindowEnd(window.refused > 0)) {
                encoder->setBitrate(*raised);
                setTargetBitrate(*raised);
            }
        }
        window = Window{};
    }

    const int fps;
    BitrateController control;
    std::unique_ptr<VideoEncoder> encoder;
    int encoderWidth = 0, encoderHeight = 0;
    CapturedPicture picture;
    Clock::time_point lastSent = Clock::now();
    Window window;
    uint64_t windows = 0;
    OnceLog encoderErrors, trackErrors;
    std::shared_ptr<StreamViewer> viewer;     // the session of this turn
    std::weak_ptr<StreamViewer> lastStreamed; // the last one a picture was taken for
};

} // namespace

void setStreamTurnHookForTests(std::function<void()> hook) {
    std::lock_guard lock(turnHookMutex);
    turnHook = std::move(hook);
}

void streamThread(Options options) {
    std::thread capture;
    try {
        capture = std::thread(captureThread, &options);
    } catch (const std::exception& error) {
        logLine(std::string("[stream] the capture thread could not start: ") + error.what());
    }
    try {
        StreamLoop loop(options);
        OnceLog failures;
        while (hostRunning.load()) {
            try {
                loop.turn();
            } catch (const std::exception& error) {
                failures(std::string("[stream] ") + error.what());
                std::this_thread::sleep_for(milliseconds(100));
            }
        }
    } catch (const std::exception& error) {
        logLine(std::string("[stream] ") + error.what());
    }
    if (capture.joinable()) capture.join();
}
