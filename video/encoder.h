// H.264 encoders: one picture in, one Annex-B access unit out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;
    // Never null; the access unit is empty when the encoder produced nothing for this picture.
    virtual const std::vector<uint8_t>* encode(const uint8_t* bgra, int stride, bool forceKeyFrame) = 0;
    virtual void setBitrate(int kbps) = 0;
    virtual const char* name() const = 0;
    // A hardware encoder that fails makes the stream fall back to the software one for good.
    virtual bool isHardware() const = 0;

    bool keyFrame = false;
    double convertMs = 0;
    double encodeMs = 0;
    std::vector<uint8_t> output;
};

// The bitrates OpenH264 takes (kbps): it refuses to start above 288,000. Any other bitrate is moved to
// the nearer end before it is multiplied into bits per second, so every "--bitrate" gives video.
constexpr int minEncoderKbps = 100;
constexpr int maxEncoderKbps = 288000;
int clampEncoderKbps(int kbps);

class ISVCEncoder;

// OpenH264 through its encoder interface. Throws std::runtime_error when it cannot be set up. An odd
// size loses its last column or row.
class H264Encoder : public VideoEncoder {
public:
    H264Encoder(int width, int height, int fps, int kbps);
    ~H264Encoder() override;
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    const std::vector<uint8_t>* encode(const uint8_t* bgra, int stride, bool forceKeyFrame) override;
    void setBitrate(int kbps) override;
    const char* name() const override { return "OpenH264 (軟體)"; }
    bool isHardware() const override { return false; }

private:
    // The bitrate OpenH264 is given; the first one out of its range is logged once.
    int encoderKbps(int kbps);

    ISVCEncoder* encoder = nullptr;
    bool clampLogged = false;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> i420;
    int64_t frameIndex = 0;
    int fps = 30;
};
// The hardware encoder when the machine has one that takes the settings, else OpenH264. "TOVREX_ENCODER"
// = "sw" (any case) skips the hardware. Throws only what the software encoder throws.
std::unique_ptr<VideoEncoder> createVideoEncoder(int width, int height, int fps, int kbps);
void disableHardwareEncoder();

// The OpenH264 thread count for a machine with this many processors and this "TOVREX_ENC_THREADS".
int encoderThreadCount(unsigned processors, const char* environmentValue);
// An environment value read as the encoder settings read them: 1 to 31 characters, leading blanks and a
// sign allowed, digits up to the first non-digit; false when it does not count.
bool readEncoderNumber(const char* value, long& number);

// Writes the milliseconds of its own life into *target.
struct ScopedTimer {
    explicit ScopedTimer(double* into) : target(into) {}
    ~ScopedTimer() {
        *target = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    double* target;
};
