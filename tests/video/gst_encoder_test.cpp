// The GStreamer back end of the hardware encoder, driven through the encoder's own logic with the
// software H.264 element handed in as the only candidate (these machines have no encoder hardware).
#include "capture/capture.h"
#include "rtc/gst_encoder.h"
#include "rtc/impl/gst_event_pump.h"
#include "rtc/rtc.h"
#include "support/error_text.h"
#include "support/rtc_sink_lines.h"
#include "video/convert.h"
#include "video/gst_standin.h"
#include "video/h264_decode.h"
#include "video/hw_encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

using testsupport::errorText;
using testsupport::nalTypes;

namespace {

// Pictures in an Annex-B stream: slices that start a picture (first_mb_in_slice 0, a single 1 bit).
int pictureCount(const std::vector<uint8_t>& bytes) {
    // The loop stops four bytes before the end because a match reads the header at i + 3 and the
    // first slice byte at i + 4. A picture cut into several slices counts once: later slices have
    // a first_mb_in_slice above 0, whose code starts with a 0 bit. Skipping two bytes, plus the
    // loop's own step, resumes at the header byte.
    int pictures = 0;
    for (std::size_t i = 0; i + 4 < bytes.size(); ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            const int type = bytes[i + 3] & 0x1F;
            if ((type == 1 || type == 5) && (bytes[i + 4] & 0x80)) ++pictures;
            i += 2;
        }
    return pictures;
}

bool hasType(const std::vector<uint8_t>& unit, int type) {
    auto types = nalTypes(unit);
    return std::find(types.begin(), types.end(), type) != types.end();
}

} // namespace

TEST(GstEncoder, TheSoftwareElementAsCandidateGivesDecodableConstrainedBaseline) {
    // With a single candidate there is nothing to fall back to, so a failure of this element fails
    // the test instead of being hidden by another one.
    HwEncoder encoder(hw::gstCandidates({"openh264enc"}), 320, 240, 30, 1000);
    EXPECT_STREQ(encoder.name(), "OpenH264 video encoder（硬體）");
    EXPECT_TRUE(encoder.isHardware());

    GdiCapture surface({0, 0, 320, 240});
    std::vector<uint8_t> stream;
    // Compares the flag with the bytes of the unit and not with the request, since the output for
    // a picture may come in a later call. The return value tells the loops below whether an IDR
    // slice has arrived.
    auto feed = [&](int n, bool force) {
        drawTestPattern(surface, n);
        const auto* unit = encoder.encode(surface.pixels, surface.width * 4, force);
        EXPECT_EQ(encoder.keyFrame, hasType(*unit, 5)) << "picture " << n;
        stream.insert(stream.end(), unit->begin(), unit->end());
        return hasType(*unit, 5);
    };
    int n = 0;
    for (; n < 8; ++n)
        feed(n, n == 0);
    // A key frame asked for later arrives, in this call or one of the next.
    bool idr = feed(n++, true);
    // Unforced pictures push the delayed key frame out. The limit of 60 pictures ends the loop if
    // it does not come, and the check after it then fails.
    while (!idr && n < 60)
        idr = feed(n++, false);
    EXPECT_TRUE(idr);

    const auto types = nalTypes(stream);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types[0], 7) << "the stream starts with its parameter sets";
    // Constrained baseline: profile 66 with constraint_set1 (the offer's 42c0xx/42e0xx).
    const uint8_t startCode[] = {0, 0, 1};
    // The first start code belongs to the SPS, as types[0] was 7. From its first zero byte, sps[3]
    // is the NAL header, sps[4] the profile (0x42 is 66) and sps[5] the constraint flags, where
    // 0x40 is constraint_set1. The assertion keeps these reads inside the stream.
    const auto sps = std::search(stream.begin(), stream.end(), std::begin(startCode), std::end(startCode));
    ASSERT_LT(sps + 6, stream.end());
    EXPECT_EQ(sps[4], 0x42);
    EXPECT_TRUE(sps[5] & 0x40) << std::hex << int(sps[5]);
    EXPECT_TRUE(hasType(encoder.cachedParameterSets(), 7));
    EXPECT_TRUE(hasType(encoder.cachedParameterSets(), 8));
    // An IDR slice in the cache would be repeated in front of later key frames, so the cache must
    // hold parameter sets alone.
    EXPECT_FALSE(hasType(encoder.cachedParameterSets(), 5));

    char path[] = "/tmp/tovrex-gst-h264-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The stream object is a temporary: it is destroyed at the end of this statement, which
    // flushes and closes the file before it is decoded.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    testsupport::Decoded decoded = testsupport::decode(path);
    std::remove(path);
    // Compared with the pictures found in the stream and not with n, because the encoder may still
    // hold pictures it was fed.
    EXPECT_EQ(decoded.frames, pictureCount(stream));
    ASSERT_EQ(decoded.width, 320);
    ASSERT_EQ(decoded.height, 240);
    // Picture 0: white bar at the left edge, black at the right.
    EXPECT_NEAR(decoded.firstLuma[200 * 320 + 10], 235, 8);
    EXPECT_NEAR(decoded.firstLuma[200 * 320 + 310], 16, 8);
}

// The bitrate reaches the element in the unit it counts: on a moving zone plate, which a high rate
// keeps in detail, a far lower rate gives a much smaller stream.
TEST(GstEncoder, TheBitrateSettingReachesTheElement) {
    auto streamBytes = [](int kbps) {
        HwEncoder encoder(hw::gstCandidates({"openh264enc"}), 320, 240, 30, kbps);
        std::vector<uint8_t> picture(320 * 240 * 4);
        std::size_t bytes = 0;
        for (int n = 0; n < 10; ++n) {
            for (int y = 0; y < 240; ++y)
                for (int x = 0; x < 320; ++x) {
                    // The phase grows with the square of the distance from the top left corner, so
                    // the rings get finer outwards: on row 0, from x = 30 to 31 it moves by 61 *
                    // 0.05, about 3 radians. Adding n shifts the rings in each picture, so the
                    // encoder cannot simply repeat the one before.
                    const double phase = (x * x + y * y) * 0.05 + n;
                    const auto grey = static_cast<uint8_t>(128 + 127 * std::sin(phase));
                    std::fill_n(&picture[(y * 320 + x) * 4], 3, grey);
                }
            bytes += encoder.encode(picture.data(), 320 * 4, n == 0)->size();
        }
        return bytes;
    };
    const std::size_t low = streamBytes(100), high = streamBytes(8000);
    // The high rate must give more than one and a half times the bytes of the low one: 20000 bytes
    // at 100 kbps would need over 30000 at 8000. A bitrate that did not reach the element would
    // give two streams of about equal size.
    EXPECT_LT(low * 3 / 2, high) << low << " bytes at 100 kbps, " << high << " at 8000";
}

TEST(GstEncoder, CandidatesThatCannotBeUsedAreSkipped) {
    struct Case {
        std::vector<std::string> factories;
        std::string error; // empty: the last candidate is used
    };
    // The first two rows fail at different steps: an unknown factory cannot be activated, while
    // jpegenc is created and then turned down for its output type. The last row puts both in front
    // of a usable element.
    const Case cases[] = {
        {{"no-such-encoder"}, "ActivateObject failed (0x80004005)"},
        // Not an H.264 encoder at all: its output cannot be constrained-baseline H.264.
        {{"jpegenc"}, "SetOutputType (H.264 Baseline) failed (0x80004005)"},
        {{"no-such-encoder", "jpegenc", "openh264enc"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.factories.back());
        const std::string error =
            errorText([&] { HwEncoder encoder(hw::gstCandidates(c.factories), 64, 64, 30, 500); });
        EXPECT_EQ(error, c.error);
    }
}

namespace {

std::vector<hw::Candidate> standIns(const std::vector<std::string>& names) {
    // The order matters: GStreamer has to be running before element types are registered, and the
    // names must be registered before candidates are built from them. Calling this again is fine,
    // as the registration runs once per process.
    rtc::initEngine();
    standin::registerElements();
    return hw::gstCandidates(names);
}

} // namespace

// GStreamer takes NV12 rows padded to 4 bytes unless a video meta says otherwise: at widths that are
// no multiple of 4 the element must still read each row where the picture has it.
TEST(GstEncoder, TheElementReadsThePictureRowsAtAnyWidth) {
    struct Size {
        int width, height;
    };
    // 1366 and 1918 both leave 2 when divided by 4, so padded rows would be 1368 and 1920 bytes
    // and row r would be read 2 * r bytes off. 320 is the case where both layouts agree.
    for (const Size size : {Size{1366, 768}, Size{1918, 1080}, Size{320, 240}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        {
            // The store is shared by the whole process, so pictures of the previous size are
            // removed before the next encoder starts.
            std::lock_guard lock(standin::received().mutex);
            standin::received().pictures.clear();
        }
        HwEncoder encoder(standIns({"tovrexstandin"}), size.width, size.height, 30, 1000);
        std::vector<uint8_t> bgra(static_cast<std::size_t>(size.width) * size.height * 4);
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x) {
                uint8_t* p = &bgra[(static_cast<std::size_t>(y) * size.width + x) * 4];
                // The three channels vary differently with column and row, so a row read from a
                // shifted place does not match by chance as a flat picture would.
                p[0] = static_cast<uint8_t>(x * 3);
                p[1] = static_cast<uint8_t>(y * 5 + x);
                p[2] = static_cast<uint8_t>(x ^ y);
            }
        std::vector<uint8_t> expected(static_cast<std::size_t>(size.width) * size.height * 3 / 2);
        // NV12 keeps one interleaved chroma plane behind the luma. Passing uv and uv + 1 as the
        // two chroma targets makes the converter write U and V alternately.
        uint8_t* uv = expected.data() + static_cast<std::size_t>(size.width) * size.height;
        convertBgraToYuv420(bgra.data(), size.width * 4, size.width, size.height, expected.data(), uv, uv + 1,
                            2, size.width, 1);
        for (int i = 0; i < 3; ++i)
            encoder.encode(bgra.data(), size.width * 4, i == 0);
        // Ours, after the black picture the set-up hands in.
        std::vector<uint8_t> black(expected.size(), 128);
        // Black in video range is luma 16 with both chroma values at 128. The set-up picture is
        // recognised by this and left out of the comparison.
        std::fill_n(black.begin(), static_cast<std::size_t>(size.width) * size.height, uint8_t{16});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<std::vector<uint8_t>> pictures;
        while (pictures.size() < 3 && std::chrono::steady_clock::now() < deadline) {
            // The list is rebuilt from the whole store on each round, so it is emptied first;
            // otherwise pictures seen earlier would be counted twice. The lock is held for the
            // copy alone and not while sleeping.
            pictures.clear();
            {
                std::lock_guard lock(standin::received().mutex);
                for (const auto& picture : standin::received().pictures)
                    if (picture != black) pictures.push_back(picture);
            }
            if (pictures.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(pictures.size(), 3u);
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            // A buffer that did not map is stored with no bytes, so the size is checked before
            // memcmp indexes into it.
            ASSERT_EQ(pictures[i].size(), expected.size()) << "picture " << i << " maps as its caps say";
            // Chroma rows are as wide as luma rows, so one loop covers both planes: a height of
            // 768 gives 1152 rows.
            for (int row = 0; row < size.height * 3 / 2; ++row)
                ASSERT_EQ(0, std::memcmp(&pictures[i][static_cast<std::size_t>(row) * size.width],
                                         &expected[static_cast<std::size_t>(row) * size.width], size.width))
                    << "picture " << i << " row " << row;
        }
    }
}

TEST(GstEncoder, ACandidateThatFailsAtItsFirstPictureGivesWayToTheNext) {
    struct Case {
        std::vector<std::string> factories;
        std::string error; // empty: the last candidate is used
        std::string logged;
    };
    const Case cases[] = {
        {{"tovrexbrokenenc"},
         "START_OF_STREAM failed (0x80004005)",
         "[encoder] GStreamer error from tovrexbrokenenc"},
        {{"tovrexsilentenc"},
         "START_OF_STREAM failed (0x80004005)",
         "[encoder] GStreamer tovrexsilentenc gave no output for its first picture"},
        {{"tovrexbrokenenc", "tovrexsilentenc", "tovrexstandin"}, "", "stand-in refuses picture 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.factories.back());
        testsupport::SinkLines log;
        const std::string error = errorText([&] {
            HwEncoder encoder(standIns(c.factories), 1366, 768, 30, 500);
            EXPECT_STREQ(encoder.name(), "Stand-in H.264 encoder（硬體）");
        });
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
}

TEST(GstEncoder, AFailureLaterInTheStreamStopsTheEncoder) {
    testsupport::SinkLines log;
    HwEncoder encoder(standIns({"tovrexlatefailenc"}), 640, 480, 30, 500);
    std::vector<uint8_t> bgra(640 * 480 * 4, 50);
    const std::string error = errorText([&] {
        // Picture 0 is the black one from the set-up, so the refused picture 1 is the first one
        // encoded here. The error may surface in a later call, hence up to 20 attempts.
        for (int i = 0; i < 20; ++i)
            encoder.encode(bgra.data(), 640 * 4, false);
    });
    EXPECT_EQ(error, "hardware encoder stopped");
    // The trailing 0 is the counter GStreamer adds to a default element name, so this expects the
    // first instance of that element in the process.
    EXPECT_TRUE(log.contains("[encoder] GStreamer error from tovrexlatefailenc0: stand-in refuses picture 1"))
        << log.text();
}

TEST(GstEncoder, TheMachinesHardwareCandidatesLeaveSoftwareElementsOut) {
    for (const hw::Candidate& candidate : hw::gstHardwareCandidates())
        EXPECT_NE(candidate.friendlyName, "OpenH264 video encoder");
}

TEST(EventPump, OrderStopAndFailure) {
    hw::EventPump pump;
    EXPECT_EQ(pump.wait(0), hw::noEvent);
    pump.post(hw::needInputEvent);
    pump.post(hw::haveOutputEvent);
    EXPECT_EQ(pump.wait(0), hw::needInputEvent);
    EXPECT_EQ(pump.wait(0), hw::haveOutputEvent);
    // An event number the pump has no meaning for is passed through unchanged.
    pump.post(7);
    pump.fail();
    EXPECT_EQ(pump.wait(0), 7) << "what came before the failure is still served";
    EXPECT_EQ(pump.wait(0), hw::failedEvent);
    pump.stop();
    pump.post(hw::needInputEvent);
    // The failure is not used up by the first wait that reports it: it is still reported after
    // stop, and the event posted after stop does not come out.
    EXPECT_EQ(pump.wait(0), hw::failedEvent);
}

TEST(EventPump, AnEventFromAnotherThreadEndsTheWait) {
    hw::EventPump pump;
    std::thread poster([&] { pump.post(hw::haveOutputEvent); });
    // Either order of the two threads works: an event posted before the wait is queued. The
    // ten-minute limit is far above normal scheduling delays, so the result rests on the wake-up
    // and not on a timeout.
    EXPECT_EQ(pump.wait(600000), hw::haveOutputEvent);
    poster.join();
}
