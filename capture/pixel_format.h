// The screen's pixels as the server hands them over, and their conversion to the blue, green, red,
// unused order that the rest of the picture path takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct PixelFormat {
    int depth = 24;
    int bitsPerPixel = 32; // 8, 16, 24 or 32
    uint32_t redMask = 0xFF0000, greenMask = 0xFF00, blueMask = 0xFF;
    bool msbFirst = false; // the image's byte order
};

class PixelConverter {
public:
    // False from usable() when the format cannot be read (a mask that is empty or wider than the pixel).
    explicit PixelConverter(const PixelFormat& format);
    bool usable() const { return ok; }
    // The pixels already are in the order wanted: no conversion needed.
    bool isBgrx() const { return direct; }
    // Rows of width pixels from source to target (width x 4 bytes a row, the fourth byte 255).
    void convert(const uint8_t* source, std::size_t sourceStride, int width, int height,
                 uint8_t* target) const;

private:
    struct Channel {
        int shift = 0, bits = 0;
        uint8_t toByte(uint32_t pixel, uint32_t mask) const;
    };
    uint32_t readPixel(const uint8_t* at) const;

    PixelFormat format;
    Channel red, green, blue;
    bool ok = false;
    bool direct = false;
    std::vector<uint32_t> table16; // every 16-bit pixel as BGRA
};
