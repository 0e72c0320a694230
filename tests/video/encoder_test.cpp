/*
 * Feeds drawn test pictures to the encoders and judges the result by its NAL unit types, by
 * decoding it again with GStreamer and by what was logged. The longest test follows one stream
 * from the surface through forced key frames to decoded luma, on the encoder the factory falls
 * back to. Others push bitrates past both ends of the accepted range, at creation and later, and
 * read the numeric settings. A surface is drawn before it is encoded, and a returned unit is used
 * up before the next encode call.
 */
#include "capture/capture.h"
#include "support/log_recorder.h"
#include "video/encoder.h"
#include "video/h264_decode.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

using testsupport::decode;
using testsupport::Decoded;
using testsupport::nalTypes;

TEST(Encoder, MakesDecodableH264WithKeyFramesOnRequest) {
    unsetenv("TOVREX_ENCODER");
    testsupport::LogRecorder recorder;
    auto encoder = createVideoEncoder(640, 360, 30, 1000);
    std::string log = recorder.text();
    // These machines have no hardware H.264 encoder: the fallback runs for real.
    EXPECT_NE(log.find("[encoder] hardware encoder not used: no hardware H.264 encoder on this PC\n"),
              std::string::npos)
        << log;
    EXPECT_NE(std::string(encoder->name()).find("OpenH264"), std::string::npos);
    EXPECT_FALSE(encoder->isHardware());

    GdiCapture surface({0, 0, 640, 360});
    // mkstemp rewrites the X's in place, so the name must be a writable array. Its descriptor is
    // closed at once because the stream below opens the file by name.
    char path[] = "/tmp/tovrex-h264-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream file(path, std::ios::binary);
    const int frames = 12;
    for (int i = 0; i < frames; ++i) {
        drawTestPattern(surface, i);
        const bool force = i == 0 || i == 7;
        const auto* unit = encoder->encode(surface.pixels, surface.width * 4, force);
        ASSERT_FALSE(unit->empty()) << "picture " << i;
        // The flag must match both ways: set on pictures 0 and 7, clear on the other ten, so a key
        // frame nobody asked for fails too.
        EXPECT_EQ(encoder->keyFrame, force) << "picture " << i;
        auto types = nalTypes(*unit);
        EXPECT_EQ(std::count(types.begin(), types.end(), 5) > 0, force) << "IDR slice in picture " << i;
        if (force) {
            EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end()) << "SPS with the key frame";
            EXPECT_NE(std::find(types.begin(), types.end(), 8), types.end()) << "PPS with the key frame";
        }
        file.write(reinterpret_cast<const char*>(unit->data()), static_cast<std::streamsize>(unit->size()));
        EXPECT_GE(encoder->convertMs, 0);
        EXPECT_GT(encoder->encodeMs, 0);
    }
    // Closing flushes the stream; decoding earlier could miss the last units and count fewer than
    // 12 frames.
    file.close();
    Decoded decoded = decode(path);
    std::remove(path);
    EXPECT_EQ(decoded.frames, frames);
    // A wrong size ends the test here, because the luma indexes below assume rows of 640 bytes:
    // 300 * 640 + 20 is row 300, column 20.
    ASSERT_EQ(decoded.width, 640);
    ASSERT_EQ(decoded.height, 360);
    // Picture 0: white bar at the left edge, black at the right, away from the grey square.
    EXPECT_NEAR(decoded.firstLuma[300 * 640 + 20], 235, 8);
    EXPECT_NEAR(decoded.firstLuma[300 * 640 + 620], 16, 8);

    // A later request once again.
    drawTestPattern(surface, frames);
    encoder->encode(surface.pixels, surface.width * 4, true);
    EXPECT_TRUE(encoder->keyFrame);

    // After the one hardware failure the factory says nothing more.
    recorder.clear();
    createVideoEncoder(64, 64, 30, 500);
    EXPECT_EQ(recorder.text(), "");
}

TEST(Encoder, ZeroBitrateStreamsAtTheSmallestValidRate) {
    EXPECT_EQ(clampEncoderKbps(0), minEncoderKbps);
    EXPECT_EQ(clampEncoderKbps(-5), minEncoderKbps);
    EXPECT_EQ(clampEncoderKbps(4000), 4000);
    EXPECT_EQ(clampEncoderKbps(2000000000), maxEncoderKbps);
    H264Encoder encoder(320, 240, 30, 0);
    GdiCapture surface({0, 0, 320, 240});
    int produced = 0;
    for (int i = 0; i < 10; ++i) {
        drawTestPattern(surface, i);
        produced += !encoder.encode(surface.pixels, 320 * 4, i == 0)->empty();
    }
    // Pictures may come back empty at this rate, so one unit out of ten is enough.
    EXPECT_GE(produced, 1);
    encoder.setBitrate(0);
}

TEST(Encoder, EveryAcceptedBitrateEncodesAPicture) {
    unsetenv("TOVREX_ENCODER");
    struct Case {
        int kbps;
        int given; // what OpenH264 is handed
    };
    // The rows sit on both sides of the limits. 1431656 x 1500 is 2147484000, 353 above the
    // largest signed 32-bit value, while 1431655 x 1500 still fits.
    const Case cases[] = {
        {0, minEncoderKbps},
        {-5, minEncoderKbps},
        {INT32_MIN, minEncoderKbps},
        {minEncoderKbps, minEncoderKbps},
        {288000, 288000},
        {288001, 288000},    // OpenH264 refuses to start above this
        {1431656, 288000},   // kbps x 1500 no longer fits 32 bits
        {INT32_MAX, 288000}, // the largest "--bitrate" accepted
    };
    GdiCapture surface({0, 0, 320, 240});
    drawTestPattern(surface, 0);
    for (const Case& c : cases) {
        EXPECT_EQ(clampEncoderKbps(c.kbps), c.given) << c.kbps;
        testsupport::LogRecorder log;
        std::unique_ptr<VideoEncoder> encoder;
        ASSERT_NO_THROW(encoder = createVideoEncoder(320, 240, 30, c.kbps)) << c.kbps;
        EXPECT_FALSE(encoder->encode(surface.pixels, 320 * 4, true)->empty()) << c.kbps;
        EXPECT_TRUE(encoder->keyFrame) << c.kbps;
        // A later change of bitrate to the same value keeps it encoding, and is not logged again.
        encoder->setBitrate(c.kbps);
        EXPECT_FALSE(encoder->encode(surface.pixels, 320 * 4, true)->empty()) << c.kbps;
        const std::string said = "[encoder] bitrate " + std::to_string(c.kbps) +
                                 " kbps is outside 100..288000 kbps: "
                                 "the encoder is given " +
                                 std::to_string(c.given) + " kbps";
        int clampLines = 0;
        // With position 0, rfind matches at the start of the line alone. An out-of-range bitrate
        // must give one such line although it is set twice.
        for (const std::string& line : log.lines())
            clampLines += line.rfind("[encoder] bitrate ", 0) == 0;
        EXPECT_EQ(clampLines, c.kbps == c.given ? 0 : 1) << c.kbps << "\n" << log.text();
        if (c.kbps != c.given) {
            EXPECT_TRUE(log.contains(said)) << log.text();
        }
    }
}

TEST(Encoder, ABitrateOutOfRangeLaterIsClampedToo) {
    H264Encoder encoder(320, 240, 30, 4000);
    GdiCapture surface({0, 0, 320, 240});
    for (int kbps : {0, INT32_MAX, -1, 1431656}) {
        encoder.setBitrate(kbps);
        // The mask gives a pattern number from 0 to 7 for negative bitrates too: -1 and INT32_MAX
        // both give 7.
        drawTestPattern(surface, kbps & 7);
        EXPECT_FALSE(encoder.encode(surface.pixels, 320 * 4, true)->empty()) << kbps;
    }
}

TEST(Encoder, OddSizesLoseTheirLastColumnAndRow) {
    H264Encoder encoder(321, 241, 30, 500);
    std::vector<uint8_t> picture(321 * 241 * 4, 200);
    EXPECT_FALSE(encoder.encode(picture.data(), 321 * 4, true)->empty());
}

TEST(Encoder, SettingsFromTheEnvironment) {
    // With no value the processor count decides. A number overrides it and is held within 1 to 8,
    // so "12" gives 8 even on 2 processors. The two long values mark a length limit: 31 characters
    // are still read, 32 count as unset.
    struct {
        unsigned processors;
        const char* value;
        int threads;
    } cases[] = {{16, nullptr, 4},
                 {8, nullptr, 4},
                 {6, nullptr, 2},
                 {4, nullptr, 2},
                 {2, nullptr, 1},
                 {16, "0", 1},
                 {16, "-3", 1},
                 {16, "abc", 1},
                 {2, "12", 8},
                 {2, " +3x", 3},
                 {16, "", 4},
                 {16, "1234567890123456789012345678901", 8},
                 {16, "12345678901234567890123456789012", 4}};
    for (const auto& c : cases)
        EXPECT_EQ(encoderThreadCount(c.processors, c.value), c.threads) << (c.value ? c.value : "(unset)");
    long number = 0;
    EXPECT_TRUE(readEncoderNumber("  -7z", number));
    EXPECT_EQ(number, -7);
    EXPECT_FALSE(readEncoderNumber("", number));
}
