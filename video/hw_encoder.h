// The hardware H.264 encoder: the first transform the machine offers that takes the host's settings,
// in low-latency, constant-bitrate mode without B pictures.
#pragma once

#include "rtc/hw_transform.h"
#include "video/encoder.h"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using HwClock = std::function<std::chrono::steady_clock::time_point()>;

class HwEncoder : public VideoEncoder {
public:
    // Tries the candidates in order; throws std::runtime_error with the last one's reason when none
    // can be set up ("no hardware H.264 encoder on this PC" when there are none).
    HwEncoder(std::vector<hw::Candidate> candidates, int width, int height, int fps, int kbps,
              HwClock clock = std::chrono::steady_clock::now);
    ~HwEncoder() override;
    HwEncoder(const HwEncoder&) = delete;
    HwEncoder& operator=(const HwEncoder&) = delete;

    const std::vector<uint8_t>* encode(const uint8_t* bgra, int stride, bool forceKeyFrame) override;
    void setBitrate(int kbps) override;
    const char* name() const override { return displayName.c_str(); }
    bool isHardware() const override { return true; }

    const std::vector<uint8_t>& cachedParameterSets() const { return parameterSets; }

private:
    void setUp(hw::Candidate& candidate, int kbps);
    void takeDown();
    // Serves one event of an asynchronous transform.
    void serve(int event);
    // One output call; false when nothing more is to be had for now.
    bool drain();
    void fillParameterSets();

    HwClock now;
    int width = 0, height = 0, fps = 30;
    std::string displayName;
    std::unique_ptr<hw::Transform> transform;
    bool codecApi = false;
    bool eventsStarted = false;
    bool async = false;
    bool providesSamples = false;
    uint32_t inputStreamId = 0, outputStreamId = 0;
    uint32_t outputBufferSize = 0;
    int pendingInputs = 0;
    int emptyOutputs = 0;
    int64_t sampleIndex = 0;
    std::vector<uint8_t> nv12;
    std::vector<uint8_t> parameterSets;
};

// The step's name and the failure code: "<step> failed (0x80004005)".
std::runtime_error hwError(const char* step, int32_t code);
// Whether an Annex-B buffer holds a NAL unit of this type.
bool findNalType(const std::vector<uint8_t>& bytes, int type);
