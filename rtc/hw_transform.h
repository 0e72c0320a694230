// The small transform contract the hardware encoder drives: one NV12 picture in, H.264 access units out.
// A back end (GStreamer's hardware encoder elements, or a scripted one in tests) implements it; calls
// return 0 on success or a 32-bit failure code, which the encoder prints in its error texts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hw {

// Failure codes a back end returns; a back end without codes of its own gives generalFailure.
constexpr int32_t generalFailure = static_cast<int32_t>(0x80004005u);
constexpr int32_t needMoreInput = static_cast<int32_t>(0xC00D6D72u);
constexpr int32_t streamChange = static_cast<int32_t>(0xC00D6D61u);

// What an asynchronous transform reports; waitEvent gives failedEvent once its events have stopped
// for good and noEvent when nothing came in time.
constexpr int noEvent = 0;
constexpr int failedEvent = 1;
constexpr int needInputEvent = 601;
constexpr int haveOutputEvent = 602;

enum class Subtype { Nv12, H264 };
constexpr uint32_t baselineProfile = 66;
constexpr uint32_t progressive = 2;

struct MediaType {
    Subtype subtype = Subtype::Nv12;
    uint32_t avgBitrate = 0;
    uint32_t width = 0, height = 0;
    uint32_t fpsNumerator = 0, fpsDenominator = 1;
    uint32_t aspectNumerator = 1, aspectDenominator = 1;
    uint32_t interlaceMode = progressive;
    uint32_t profile = 0;                // output only
    int32_t defaultStride = 0;           // input only
    std::vector<uint8_t> sequenceHeader; // SPS and PPS of the current output type, when it has them
};

enum class CodecProperty { LowLatency, RateControlMode, MeanBitRate, GopSize, BPictureCount, ForceKeyFrame };
constexpr uint32_t constantBitrate = 0;

enum class Message { BeginStreaming, StartOfStream, EndOfStream, EndStreaming };

struct StreamInfo {
    bool providesSamples = false;
    uint32_t bufferSize = 0;
};

struct Sample {
    std::vector<uint8_t> bytes;
    int64_t time = 0; // 100-nanosecond units
    int64_t duration = 0;
    bool cleanPoint = false;
};

class Transform {
public:
    virtual ~Transform() = default;

    virtual bool isAsync() = 0;
    virtual int32_t unlockAsync() = 0;
    // False when the transform does not say; the encoder then uses stream 0 both ways.
    virtual bool streamIds(uint32_t& input, uint32_t& output) = 0;
    virtual bool hasCodecApi() = 0;
    virtual int32_t setCodecValue(CodecProperty property, uint32_t value) = 0;

    virtual int32_t setOutputType(uint32_t stream, const MediaType& type) = 0;
    virtual int32_t setInputType(uint32_t stream, const MediaType& type) = 0;
    virtual int32_t outputStreamInfo(uint32_t stream, StreamInfo& info) = 0;
    virtual int32_t firstAvailableOutputType(uint32_t stream, MediaType& type) = 0;
    virtual int32_t currentOutputType(uint32_t stream, MediaType& type) = 0;

    // Asynchronous transforms only: start reporting events, stop asking for more, wait for the next.
    virtual int32_t startEvents() = 0;
    virtual void stopEvents() = 0;
    virtual int waitEvent(int ms) = 0;

    virtual int32_t processMessage(Message message) = 0;
    virtual int32_t processInput(uint32_t stream, Sample sample) = 0;
    // Fills sample with one access unit (or part of one). A transform that does not provide samples
    // is handed one whose bytes have room for the stream's buffer size.
    virtual int32_t processOutput(uint32_t stream, Sample& sample) = 0;
    virtual void shutdown() = 0;
};

// One encoder the machine offers; activate builds its transform or returns a failure code.
struct Candidate {
    std::string friendlyName; // empty when it cannot be read
    std::function<int32_t(std::unique_ptr<Transform>&)> activate;
};

} // namespace hw
