// The video pump: newest picture from the frame slot, encoded, sent on the track and/or the relay.
#include "app/log.h"
#include "capture/capture.h"
#include "session/session.h"
#include "signal/signal.h"
#include "video/bitrate.h"
#include "video/encoder.h"
#include "video/video.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto directTestLength = std::chrono::seconds(15);

bool trackOpen(const std::shared_ptr<rtc::Track>& track) {
    try {
        return track && track->isOpen();
    } catch (const std::exception&) {
        return false;
    }
}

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
              options.bitrate, [] { return Clock::now(); }, [] { return viewerBufferedAmount(); }) {
        targetBitrate = control.bitrate();
    }

    void turn() {
        auto session = currentSession();
        bool streamable = session && (session->relayActive.load() || trackOpen(session->videoTrack));
        if (!streamable) {
            if (auto kbps = control.onIdle()) {
                if (encoder) encoder->setBitrate(*kbps);
                targetBitrate = *kbps;
            }
            std::this_thread::sleep_for(milliseconds(50));
            return;
        }
        if (takePicture()) encodeAndSend(*session);
        statistics();
    }

private:
    // True when a picture is to be encoded now.
    bool takePicture() {
        std::unique_lock lock(frameSlot.mutex);
        // A key-frame request waits for the first picture instead of waking the loop at once.
        frameSlot.condition.wait_for(lock, milliseconds(100), [&] {
            return !hostRunning.load() || frameSlot.sequence != sequence ||
                   (keyFrameRequested.load() && frameSlot.sequence != 0);
        });
        const uint64_t newest = frameSlot.sequence;
        bool encode = newest != 0 && (newest != sequence || keyFrameRequested.load() ||
                                      Clock::now() - lastSent > std::chrono::seconds(1));
        if (newest != 0 && newest != sequence) {
            buffer.swap(frameSlot.pixels);
            frameSlot.pixels.resize(buffer.size());
            width = frameSlot.width;
            height = frameSlot.height;
            stride = frameSlot.stride;
            sequence = newest;
        }
        return encode && !buffer.empty() && width > 0 && height > 0;
    }

    void encodeAndSend(Session& session) {
        const std::vector<uint8_t>* unit = nullptr;
        Clock::time_point t;
        try {
            if (!encoder || width != encoderWidth || height != encoderHeight) {
                auto fresh = createVideoEncoder(width, height, fps, control.bitrate());
                encoder = std::move(fresh);
                encoderWidth = width;
                encoderHeight = height;
                keyFrameRequested = true;
                logLine("[stream] " + std::to_string(width) + "x" + std::to_string(height) + " @" +
                        std::to_string(fps) + "fps, " + std::to_string(control.bitrate()) +
                        " kbps, encoder: " + encoder->name());
                std::lock_guard lock(statsMutex);
                streamStats.encoder = encoder->name();
            }
            const bool force = keyFrameRequested.exchange(false);
            t = Clock::now();
            unit = encoder->encode(buffer.data(), stride, force);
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
        if (unit->empty()) return;
        send(session, *unit, encoder->keyFrame, t);
    }

    // Sending is never an encoder failure: a track that closed or refused only loses this picture.
    bool sendOnTrack(Session& session, const std::vector<uint8_t>& unit, double seconds) {
        auto track = session.videoTrack;
        if (!trackOpen(track)) return false;
        try {
            bool sent = track->sendFrame(unit.data(), unit.size(), seconds);
            trackErrors.reset();
            return sent;
        } catch (const std::exception& error) {
            trackErrors(std::string("[stream] video track send failed: ") + error.what());
            return false;
        }
    }

    bool sendThroughRelay(Session& session, const std::vector<uint8_t>& unit, bool key, uint64_t micros) {
        try {
            return sendRelayFrame(session, unit.data(), unit.size(), key, micros);
        } catch (const std::exception&) {
            return false;
        }
    }

    void send(Session& session, const std::vector<uint8_t>& unit, bool key, Clock::time_point t) {
        const auto sinceStart = std::max(Clock::duration::zero(), t - session.createdAt);
        const double seconds = std::chrono::duration<double>(sinceStart).count();
        const uint64_t micros =
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(sinceStart).count());
        bool sent = false, onTrack = false;
        if (session.directTestPending.load()) {
            if (t - session.directTestStart > directTestLength) {
                if (session.directTestPending.exchange(false)) {
                    logLine("[webrtc] no answer from the viewer: switching to the direct path");
                    session.relayActive = false;
                    keyFrameRequested = true;
                }
            } else {
                sent = sendOnTrack(session, unit, seconds);
                onTrack = true;
            }
        }
        if (session.relayActive.load()) {
            if (!sendThroughRelay(session, unit, key, micros)) {
                backOff(t);
                return;
            }
            sent = true;
        } else if (!onTrack) {
            sent = sendOnTrack(session, unit, seconds);
        }
        if (sent) {
            lastSent = t;
            window.sent += 1;
            window.bytes += unit.size();
        }
    }

    void backOff(Clock::time_point) {
        keyFrameRequested = true;
        window.refused += 1;
        if (auto kbps = control.onRefusedSend()) {
            encoder->setBitrate(*kbps);
            targetBitrate = *kbps;
            logLine("[stream] connection too slow: bitrate lowered to " + std::to_string(*kbps) + " kbps");
        }
        std::this_thread::sleep_for(milliseconds(20));
    }

    void statistics() {
        const auto now = Clock::now();
        if (now - window.start < std::chrono::seconds(1)) return;
        const double seconds = std::chrono::duration<double>(now - window.start).count();
        double captureMean = 0;
        {
            std::lock_guard lock(frameSlot.mutex);
            captureMean = frameSlot.captureCount ? frameSlot.captureMsSum / frameSlot.captureCount : 0;
            frameSlot.captureMsSum = 0;
            frameSlot.captureCount = 0;
        }
        const double fpsSent = window.sent / seconds;
        const double kbps = static_cast<double>(window.bytes) * 8 / seconds / 1000;
        const double convertMean = window.encoded ? window.convertSum / window.encoded : 0;
        const double encodeMean = window.encoded ? window.encodeSum / window.encoded : 0;
        {
            std::lock_guard lock(statsMutex);
            streamStats.fps = fpsSent;
            streamStats.kbps = kbps;
            streamStats.captureMs = captureMean;
            streamStats.convertMs = convertMean;
            streamStats.encodeMs = encodeMean;
            streamStats.width = encoderWidth;
            streamStats.height = encoderHeight;
            streamStats.dropped = static_cast<uint64_t>(window.refused);
        }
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
                targetBitrate = *raised;
            }
        }
        window = Window{};
    }

    const int fps;
    BitrateController control;
    std::unique_ptr<VideoEncoder> encoder;
    int encoderWidth = 0, encoderHeight = 0;
    std::vector<uint8_t> buffer;
    int width = 0, height = 0, stride = 0;
    uint64_t sequence = 0;
    Clock::time_point lastSent = Clock::now();
    Window window;
    uint64_t windows = 0;
    OnceLog encoderErrors, trackErrors;
};

} // namespace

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
    frameSlot.condition.notify_all();
    if (capture.joinable()) capture.join();
}
