/*
 * Picks a hardware or an OpenH264 encoder behind one interface and implements the OpenH264 one.
 * createVideoEncoder tries the hardware first; a failure there, or a call to
 * disableHardwareEncoder, sets a process-wide flag that sends later calls to software. H264Encoder
 * converts each picture into its own I420 buffer, encodes it and gathers the bytes in output,
 * which the next encode call overwrites. Environment variables are read when an encoder is
 * created, so changing them does not affect a running one.
 */
#include "video/encoder.h"

#include "app/log.h"
#include "rtc/gst_encoder.h"
#include "video/convert.h"
#include "video/hw_encoder.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <strings.h>
#include <thread>

namespace {

std::atomic<bool> hardwareEncoderDisabled{false};

std::unique_ptr<VideoEncoder> makeHwEncoder(int width, int height, int fps, int kbps) {
    return std::make_unique<HwEncoder>(hw::gstHardwareCandidates(), width, height, fps, kbps);
}

bool environmentNumber(const char* name, long& number) {
    return readEncoderNumber(std::getenv(name), number);
}

} // namespace

bool readEncoderNumber(const char* value, long& number) {
    if (!value) return false;
    std::size_t length = std::strlen(value);
    if (length < 1 || length > 31) return false;
    const char* p = value;
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long result = 0;
    // Capping after each digit keeps a long value from overflowing: "99999999999" gives
    // 1000000000. Text without digits still counts, so "abc" yields 0 and true.
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p)
        result = std::min(result * 10 + (*p - '0'), 1000000000L);
    number = negative ? -result : result;
    return true;
}

int encoderThreadCount(unsigned processors, const char* environmentValue) {
    // 6 processors give 2 threads, and an unknown count of 0 gives 1. An environment value
    // replaces this but is clamped as well: "12" gives 8 and "abc" gives 1.
    long threads = processors >= 8 ? 4 : processors >= 4 ? 2 : 1;
    long counted = 0;
    if (readEncoderNumber(environmentValue, counted)) threads = counted;
    return static_cast<int>(std::clamp(threads, 1L, 8L));
}

int clampEncoderKbps(int kbps) {
    return std::clamp(kbps, minEncoderKbps, maxEncoderKbps);
}

int H264Encoder::encoderKbps(int kbps) {
    const int given = clampEncoderKbps(kbps);
    // setBitrate may come here many times with the same bad value, so the flag limits the message
    // to one per encoder.
    if (given != kbps && !clampLogged) {
        clampLogged = true;
        logLine("[encoder] bitrate " + std::to_string(kbps) + " kbps is outside " +
                std::to_string(minEncoderKbps) + ".." + std::to_string(maxEncoderKbps) +
                " kbps: the encoder is given " + std::to_string(given) + " kbps");
    }
    return given;
}

H264Encoder::H264Encoder(int w, int h, int framesPerSecond, int kbps)
    : width(w & ~1), height(h & ~1), fps(std::max(1, framesPerSecond)) {
    // Rounding down to even makes a width of 1 into 0, which is refused here before the library is
    // involved.
    if (width <= 0 || height <= 0) throw std::runtime_error("OpenH264 InitializeExt failed");
    if (WelsCreateSVCEncoder(&encoder) != 0 || !encoder)
        throw std::runtime_error("WelsCreateSVCEncoder failed");
    // The clamp has to come before the multiplications below: 288000 x 1500 is 432,000,000 and
    // still fits an int.
    kbps = encoderKbps(kbps);
    const int threads =
        encoderThreadCount(std::thread::hardware_concurrency(), std::getenv("TOVREX_ENC_THREADS"));
    long camera = 0, complexity = 0;
    SEncParamExt param;
    std::memset(&param, 0, sizeof param);
    // This fills the whole structure, so it must run before the settings below or it would
    // overwrite them.
    encoder->GetDefaultParams(&param);
    param.iUsageType = environmentNumber("TOVREX_ENC_CAMERA", camera) && camera != 0
                           ? CAMERA_VIDEO_REAL_TIME
                           : SCREEN_CONTENT_REAL_TIME;
    param.iPicWidth = width;
    param.iPicHeight = height;
    param.iTargetBitrate = kbps * 1000;
    param.iMaxBitrate = kbps * 1500;
    param.iRCMode = RC_BITRATE_MODE;
    param.fMaxFrameRate = static_cast<float>(fps);
    param.iTemporalLayerNum = 1;
    param.iSpatialLayerNum = 1;
    param.iComplexityMode = LOW_COMPLEXITY;
    if (environmentNumber("TOVREX_ENC_COMPLEXITY", complexity) && (complexity == 1 || complexity == 2))
        param.iComplexityMode = complexity == 2 ? HIGH_COMPLEXITY : MEDIUM_COMPLEXITY;
    // 0 means no key frames at a fixed interval; encode requests one when forceKeyFrame is set.
    param.uiIntraPeriod = 0;
    param.eSpsPpsIdStrategy = CONSTANT_ID;
    param.bPrefixNalAddingCtrl = false;
    param.iEntropyCodingModeFlag = 0;
    // Rate control may drop a picture to hold the bitrate; encode then returns an empty output.
    param.bEnableFrameSkip = true;
    param.iMultipleThreadIdc = static_cast<unsigned short>(threads);
    SSpatialLayerConfig& layer = param.sSpatialLayers[0];
    layer.iVideoWidth = width;
    layer.iVideoHeight = height;
    layer.fFrameRate = static_cast<float>(fps);
    layer.iSpatialBitrate = kbps * 1000;
    layer.iMaxSpatialBitrate = kbps * 1500;
    layer.uiProfileIdc = PRO_BASELINE;
    // OpenH264 spreads one picture over threads by slices, so there are as many slices as threads.
    if (threads > 1) {
        layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
        layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(threads);
    } else {
        layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    }
    int quiet = WELS_LOG_QUIET;
    encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    if (encoder->InitializeExt(&param) != 0) {
        // The destructor does not run when a constructor throws, so the encoder has to be
        // destroyed here.
        WelsDestroySVCEncoder(encoder);
        encoder = nullptr;
        throw std::runtime_error("OpenH264 InitializeExt failed");
    }
    int format = videoFormatI420;
    encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    i420.assign(static_cast<std::size_t>(width) * height * 3 / 2, 0);
}

H264Encoder::~H264Encoder() {
    if (encoder) {
        encoder->Uninitialize();
        WelsDestroySVCEncoder(encoder);
    }
}

const std::vector<uint8_t>* H264Encoder::encode(const uint8_t* bgra, int stride, bool forceKeyFrame) {
    output.clear();
    uint8_t* y = i420.data();
    uint8_t* u = y + static_cast<std::size_t>(width) * height;
    // The planes lie back to back: width x height bytes of Y, then a quarter of that for U and for
    // V, as i420 was sized. At 1920x1080 that is 3,110,400 bytes.
    uint8_t* v = u + static_cast<std::size_t>(width / 2) * (height / 2);
    {
        ScopedTimer timer(&convertMs);
        convertBgraToYuv420(bgra, stride, width, height, y, u, v, 1, width / 2, conversionThreadCount());
    }
    ScopedTimer timer(&encodeMs);
    if (forceKeyFrame) encoder->ForceIntraFrame(true);
    SSourcePicture picture;
    std::memset(&picture, 0, sizeof picture);
    picture.iColorFormat = videoFormatI420;
    picture.iStride[0] = width;
    picture.iStride[1] = picture.iStride[2] = width / 2;
    picture.pData[0] = y;
    picture.pData[1] = u;
    picture.pData[2] = v;
    picture.iPicWidth = width;
    picture.iPicHeight = height;
    // Milliseconds computed from the index do not gather rounding error: at 30 fps they run 0, 33,
    // 66, 100. fps is at least 1, so the division is valid.
    picture.uiTimeStamp = frameIndex * 1000 / fps;
    ++frameIndex;
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    if (encoder->EncodeFrame(&picture, &info) != cmResultSuccess) return &output;
    if (info.eFrameType == videoFrameTypeInvalid || info.eFrameType == videoFrameTypeSkip) return &output;
    keyFrame = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
    for (int i = 0; i < info.iLayerNum; ++i) {
        const SLayerBSInfo& layer = info.sLayerInfo[i];
        std::size_t bytes = 0;
        // The NAL units of a layer follow each other in pBsBuf, so the sum of their lengths is the
        // size to copy. Appending the layers in order keeps parameter sets before the slices that
        // need them.
        for (int n = 0; n < layer.iNalCount; ++n)
            bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
        output.insert(output.end(), layer.pBsBuf, layer.pBsBuf + bytes);
    }
    return &output;
}

void H264Encoder::setBitrate(int kbps) {
    kbps = encoderKbps(kbps);
    // The maximum goes first so that a raise does not put the target above it: from 2000 to 4000
    // kbps, the new target of 4,000,000 would exceed the old maximum of 3,000,000.
    SBitrateInfo maximum{SPATIAL_LAYER_ALL, kbps * 1500};
    encoder->SetOption(ENCODER_OPTION_MAX_BITRATE, &maximum);
    SBitrateInfo target{SPATIAL_LAYER_ALL, kbps * 1000};
    encoder->SetOption(ENCODER_OPTION_BITRATE, &target);
}

void disableHardwareEncoder() {
    // Encoders that already exist go on running; the flag is looked at when the next one is
    // created.
    hardwareEncoderDisabled.exchange(true);
}

std::unique_ptr<VideoEncoder> createVideoEncoder(int width, int height, int fps, int kbps) {
    const char* choice = std::getenv("TOVREX_ENCODER");
    bool software = choice && std::strlen(choice) < 16 && strcasecmp(choice, "sw") == 0;
    if (!hardwareEncoderDisabled.load() && !software) {
        try {
            return makeHwEncoder(width, height, fps, kbps);
        } catch (const std::exception& error) {
            logLine(std::string("[encoder] hardware encoder not used: ") + error.what());
            // Remembering the failure saves later streams from trying the same hardware again.
            hardwareEncoderDisabled.exchange(true);
        }
    }
    return std::make_unique<H264Encoder>(width, height, fps, kbps);
}
