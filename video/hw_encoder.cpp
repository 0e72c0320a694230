/*
 * Runs a hardware H.264 transform, synchronous or event-driven, as a VideoEncoder. The constructor
 * tries the candidates in order with setUp, cleans up after each failure with takeDown, and keeps
 * the first that accepts the setup. encode converts the picture to NV12, feeds it as one sample
 * and collects the bytes through drain, which serve calls on output events when the transform is
 * asynchronous. Parameter sets are remembered from a key frame and put in front of later key
 * frames that come without them. Stalls and refused input are reported as exceptions.
 */
#include "video/hw_encoder.h"

#include "video/convert.h"

#include <algorithm>
#include <cstdio>
#include <limits>

using namespace std::chrono_literals;

namespace {

// Bits per second as the transforms take them: 32 bits, never negative.
uint32_t bitsPerSecond(int kbps) {
    // Multiplying in 64 bits avoids int overflow: 5,000,000 kbps becomes 5,000,000,000 and is then
    // held at 4,294,967,295.
    return static_cast<uint32_t>(
        std::clamp<int64_t>(int64_t{kbps} * 1000, 0, std::numeric_limits<uint32_t>::max()));
}

// Where the start code of the first slice (NAL type 1 or 5) begins; the whole size when there is none.
std::size_t firstSliceStart(const std::vector<uint8_t>& bytes) {
    for (std::size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
        const int type = bytes[i + 3] & 0x1F;
        // A start code may have three or four bytes. A zero just before the match belongs to the
        // slice's start code, so the cut goes before it.
        if (type == 1 || type == 5) return i > 0 && bytes[i - 1] == 0 ? i - 1 : i;
        i += 2;
    }
    return bytes.size();
}

} // namespace

std::runtime_error hwError(const char* step, int32_t code) {
    char text[128];
    // Going through uint32_t keeps a negative code at eight digits where long has 64 bits:
    // -2147467259 prints as 0x80004005.
    std::snprintf(text, sizeof text, "%s failed (0x%08lX)", step,
                  static_cast<unsigned long>(static_cast<uint32_t>(code)));
    return std::runtime_error(text);
}

bool findNalType(const std::vector<uint8_t>& bytes, int type) {
    for (std::size_t i = 0; i + 3 < bytes.size(); ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            // The low five bits of the byte after the start code are the NAL type: 0x67 gives 7
            // and 0x65 gives 5.
            if ((bytes[i + 3] & 0x1F) == type) return true;
            i += 2;
        }
    return false;
}

HwEncoder::HwEncoder(std::vector<hw::Candidate> candidates, int w, int h, int framesPerSecond, int kbps,
                     HwClock clock)
    : now(std::move(clock)), width(w & ~1), height(h & ~1), fps(std::max(1, framesPerSecond)) {
    std::string lastError = "no hardware H.264 encoder on this PC";
    bool ready = false;
    for (hw::Candidate& candidate : candidates) {
        try {
            setUp(candidate, kbps);
            ready = true;
            break;
        } catch (const std::exception& error) {
            lastError = error.what();
            // Clears the half-finished transform and its flags so that the next candidate starts
            // fresh. It also covers the case where all fail, since the destructor does not run
            // after a throwing constructor.
            takeDown();
        }
    }
    if (!ready) throw std::runtime_error(lastError);
    nv12.assign(static_cast<std::size_t>(width) * height * 3 / 2, 0);
}

HwEncoder::~HwEncoder() {
    takeDown();
}

void HwEncoder::setUp(hw::Candidate& candidate, int kbps) {
    displayName = (candidate.friendlyName.empty() ? "Media Foundation" : candidate.friendlyName) + "（硬體）";
    const int32_t activated = candidate.activate ? candidate.activate(transform) : hw::generalFailure;
    if (activated != 0 || !transform) {
        // Drops whatever a failed activation left behind, so takeDown sends no messages to it.
        transform.reset();
        throw hwError("ActivateObject", activated != 0 ? activated : hw::generalFailure);
    }
    if (transform->isAsync()) {
        // Media Foundation keeps asynchronous transforms locked and refuses most calls until they
        // are unlocked, so this precedes the configuration.
        if (int32_t code = transform->unlockAsync()) throw hwError("MF_TRANSFORM_ASYNC_UNLOCK", code);
        async = true;
    }
    uint32_t input = 0, output = 0;
    if (transform->streamIds(input, output)) {
        inputStreamId = input;
        outputStreamId = output;
    }
    if (transform->hasCodecApi()) {
        codecApi = true;
        // The results are ignored on purpose of use: an encoder that refuses one of these settings
        // can still work. No B pictures means no reordering delay, and the GOP of fps x 300 puts
        // regular key frames 300 seconds apart, 9000 pictures at 30 fps.
        transform->setCodecValue(hw::CodecProperty::LowLatency, 1);
        transform->setCodecValue(hw::CodecProperty::RateControlMode, hw::constantBitrate);
        transform->setCodecValue(hw::CodecProperty::MeanBitRate, bitsPerSecond(kbps));
        transform->setCodecValue(hw::CodecProperty::GopSize, static_cast<uint32_t>(fps) * 300);
        transform->setCodecValue(hw::CodecProperty::BPictureCount, 0);
    }
    hw::MediaType type;
    type.subtype = hw::Subtype::H264;
    type.avgBitrate = bitsPerSecond(kbps);
    type.width = static_cast<uint32_t>(width);
    type.height = static_cast<uint32_t>(height);
    type.fpsNumerator = static_cast<uint32_t>(fps);
    type.profile = hw::baselineProfile;
    // Media Foundation encoders want the output type before the input type, because the input
    // formats they accept depend on it.
    if (int32_t code = transform->setOutputType(outputStreamId, type))
        throw hwError("SetOutputType (H.264 Baseline)", code);
    type.subtype = hw::Subtype::Nv12;
    // The same object is reused for the raw input, so the fields that describe compressed video
    // are cleared.
    type.avgBitrate = 0;
    type.profile = 0;
    type.defaultStride = width;
    if (int32_t code = transform->setInputType(inputStreamId, type))
        throw hwError("SetInputType (NV12)", code);
    hw::StreamInfo info;
    if (int32_t code = transform->outputStreamInfo(outputStreamId, info))
        throw hwError("GetOutputStreamInfo", code);
    providesSamples = info.providesSamples;
    outputBufferSize = info.bufferSize ? info.bufferSize : static_cast<uint32_t>(width * height);
    if (async) {
        // Listening starts before the streaming messages, since the first request for input can
        // follow as soon as the stream starts.
        if (int32_t code = transform->startEvents()) throw hwError("IMFMediaEventGenerator", code);
        eventsStarted = true;
    }
    if (int32_t code = transform->processMessage(hw::Message::BeginStreaming))
        throw hwError("BEGIN_STREAMING", code);
    if (int32_t code = transform->processMessage(hw::Message::StartOfStream))
        throw hwError("START_OF_STREAM", code);
}

void HwEncoder::takeDown() {
    if (transform) {
        transform->processMessage(hw::Message::EndOfStream);
        transform->processMessage(hw::Message::EndStreaming);
        if (eventsStarted) transform->stopEvents();
        transform->shutdown();
    }
    transform.reset();
    codecApi = false;
    eventsStarted = false;
    async = false;
    // Input requests from the old transform must not count for the next one.
    pendingInputs = 0;
}

void HwEncoder::serve(int event) {
    if (event == hw::needInputEvent) {
        // Requests are counted rather than answered here, because one can arrive while encode is
        // waiting for output; a later picture then uses it. Event values not listed are ignored,
        // and the waiting loops check their time limits again.
        ++pendingInputs;
    } else if (event == hw::haveOutputEvent) {
        drain();
    } else if (event == hw::failedEvent) {
        throw std::runtime_error("hardware encoder stopped");
    }
}

bool HwEncoder::drain() {
    hw::Sample sample;
    if (!providesSamples) sample.bytes.reserve(outputBufferSize);
    const int32_t code = transform->processOutput(outputStreamId, sample);
    // On a format change the first type offered is accepted. No bytes come with it, but true tells
    // the synchronous loop to ask again.
    if (code == hw::streamChange) {
        hw::MediaType type;
        transform->firstAvailableOutputType(outputStreamId, type);
        transform->setOutputType(outputStreamId, type);
        return true;
    }
    if (code != 0) return false;
    if (sample.cleanPoint) keyFrame = true;
    output.insert(output.end(), sample.bytes.begin(), sample.bytes.end());
    return true;
}

const std::vector<uint8_t>* HwEncoder::encode(const uint8_t* bgra, int stride, bool forceKeyFrame) {
    output.clear();
    keyFrame = false;
    uint8_t* y = nv12.data();
    uint8_t* uv = y + static_cast<std::size_t>(width) * height;
    {
        ScopedTimer timer(&convertMs);
        // V starts one byte after U and both advance by 2, which interleaves them as NV12 needs:
        // in a row of width 4, U takes bytes 0 and 2, V bytes 1 and 3.
        convertBgraToYuv420(bgra, stride, width, height, y, uv, uv + 1, 2, width, conversionThreadCount());
    }
    {
        ScopedTimer timer(&encodeMs);
        if (forceKeyFrame && codecApi) transform->setCodecValue(hw::CodecProperty::ForceKeyFrame, 1);
        hw::Sample sample;
        // This is a copy because the sample is moved into the transform, while nv12 must keep its
        // size for the next picture.
        sample.bytes = nv12;
        // Times are in units of 100 nanoseconds: at 30 fps a picture lasts 333333 and the third
        // one starts at 666666.
        sample.duration = 10'000'000 / fps;
        sample.time = sampleIndex * sample.duration;
        ++sampleIndex;
        if (async) {
            const auto asked = now();
            // An asynchronous transform takes a sample only after asking for one. Output events
            // served during this wait already fill output, and then the second loop ends at once.
            while (pendingInputs <= 0) {
                if (now() - asked > 500ms) throw std::runtime_error("hardware encoder stalled");
                serve(transform->waitEvent(100));
            }
            --pendingInputs;
            if (int32_t code = transform->processInput(inputStreamId, std::move(sample)))
                throw hwError("ProcessInput", code);
            const auto given = now();
            // After 80 ms the picture is left inside the transform; its bytes are collected by a
            // later call and returned there.
            while (output.empty() && now() - given < 80ms)
                serve(transform->waitEvent(20));
        } else {
            if (int32_t code = transform->processInput(inputStreamId, std::move(sample)))
                throw hwError("ProcessInput", code);
            while (drain()) {
            }
        }
    }
    // Covers transforms that do not flag a clean point: NAL type 5 is an IDR slice.
    if (!keyFrame && findNalType(output, 5)) keyFrame = true;
    if (output.empty()) {
        // Up to 60 empty results in a row are accepted as start-up delay, about 2 seconds at 30
        // fps; the 61st throws. Any output resets the count.
        if (++emptyOutputs > 60) throw std::runtime_error("hardware encoder produces no output");
        return &output;
    }
    emptyOutputs = 0;
    // A decoder that starts at this key frame needs the sequence parameter set, NAL type 7, ahead
    // of the slices.
    if (keyFrame && !findNalType(output, 7) && !parameterSets.empty())
        output.insert(output.begin(), parameterSets.begin(), parameterSets.end());
    if (keyFrame && parameterSets.empty()) fillParameterSets();
    return &output;
}

void HwEncoder::fillParameterSets() {
    hw::MediaType current;
    if (transform->currentOutputType(outputStreamId, current) == 0 && !current.sequenceHeader.empty()) {
        parameterSets = current.sequenceHeader;
    } else if (findNalType(output, 7) && output.size() > 4) {
        // Keeps what precedes the first slice: from units of type 7, 8 and 5 it stores 7 and 8.
        parameterSets.assign(output.begin(),
                             output.begin() + static_cast<std::ptrdiff_t>(firstSliceStart(output)));
    }
}

void HwEncoder::setBitrate(int kbps) {
    if (codecApi) transform->setCodecValue(hw::CodecProperty::MeanBitRate, bitsPerSecond(kbps));
}
