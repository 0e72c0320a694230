// The conversion of the server's pixel formats to blue, green, red, unused, on made-up visuals.
#include "capture/pixel_format.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct Case {
    const char* name;
    PixelFormat format;
    std::vector<uint8_t> pixel; // one pixel as the server stores it
    uint8_t blue, green, red;
};

} // namespace

TEST(PixelConverter, TrueColorFormatsBecomeBgra) {
    const Case cases[] = {
        {"32-bit BGRX", {24, 32, 0xFF0000, 0xFF00, 0xFF, false}, {0x10, 0x20, 0x30, 0x99}, 0x10, 0x20, 0x30},
        {"32-bit, server in MSB first",
         {24, 32, 0xFF0000, 0xFF00, 0xFF, true},
         {0, 0x30, 0x20, 0x10},
         0x10,
         0x20,
         0x30},
        {"32-bit RGBX", {24, 32, 0xFF, 0xFF00, 0xFF0000, false}, {0x30, 0x20, 0x10, 0}, 0x10, 0x20, 0x30},
        {"30-bit",
         {30, 32, 0x3FF00000, 0xFFC00, 0x3FF, false},
         // red 0x3FF, green 0x200, blue 0x004
         {0x04, 0x00, 0xF8, 0x3F},
         0x01,
         0x80,
         0xFF},
        {"16-bit 565 white", {16, 16, 0xF800, 0x7E0, 0x1F, false}, {0xFF, 0xFF}, 255, 255, 255},
        {"16-bit 565 pure red", {16, 16, 0xF800, 0x7E0, 0x1F, false}, {0x00, 0xF8}, 0, 0, 255},
        {"16-bit 565 green half", {16, 16, 0xF800, 0x7E0, 0x1F, false}, {0x00, 0x04}, 0, 130, 0},
        {"16-bit 565 MSB first", {16, 16, 0xF800, 0x7E0, 0x1F, true}, {0x00, 0x1F}, 255, 0, 0},
        {"15-bit 555", {15, 16, 0x7C00, 0x3E0, 0x1F, false}, {0x10, 0x42}, 132, 132, 132},
        {"24-bit packed", {24, 24, 0xFF0000, 0xFF00, 0xFF, false}, {0x01, 0x02, 0x03}, 1, 2, 3},
        {"8-bit 332", {8, 8, 0xE0, 0x1C, 0x03, false}, {0xE3}, 255, 0, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PixelConverter converter(c.format);
        ASSERT_TRUE(converter.usable());
        EXPECT_EQ(converter.isBgrx(), std::strcmp(c.name, "32-bit BGRX") == 0);
        // Two rows of three pixels, the source rows padded.
        const std::size_t bytes = c.pixel.size(), stride = bytes * 3 + 5;
        std::vector<uint8_t> source(stride * 2, 0xEE);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                std::memcpy(&source[y * stride + x * bytes], c.pixel.data(), bytes);
        std::vector<uint8_t> out(3 * 2 * 4, 0);
        converter.convert(source.data(), stride, 3, 2, out.data());
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(out[i * 4 + 0], c.blue) << i;
            EXPECT_EQ(out[i * 4 + 1], c.green) << i;
            EXPECT_EQ(out[i * 4 + 2], c.red) << i;
            if (!converter.isBgrx()) {
                EXPECT_EQ(out[i * 4 + 3], 255) << i;
            }
        }
    }
}

TEST(PixelConverter, FormatsItCannotReadAreRefused) {
    const PixelFormat refused[] = {
        {24, 12, 0xF00, 0xF0, 0xF, false},     // no such pixel size
        {16, 16, 0xF800, 0, 0x1F, false},      // a channel without bits
        {16, 16, 0xF8000, 0x7E0, 0x1F, false}, // a mask wider than the pixel
        {8, 8, 0x1E0, 0x1C, 0x03, false},
    };
    for (const PixelFormat& format : refused) {
        PixelConverter converter(format);
        EXPECT_FALSE(converter.usable());
        std::vector<uint8_t> out(16, 7), in(16, 1);
        converter.convert(in.data(), 8, 2, 2, out.data());
        EXPECT_EQ(out, std::vector<uint8_t>(16, 7)) << "nothing written";
    }
}
