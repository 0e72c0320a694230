#include "capture/pixel_format.h"

#include <bit>
#include <cstring>

namespace {

bool fits(uint32_t mask, int bitsPerPixel) {
    return mask != 0 && (bitsPerPixel == 32 || (mask >> bitsPerPixel) == 0);
}

} // namespace

uint8_t PixelConverter::Channel::toByte(uint32_t pixel, uint32_t mask) const {
    uint32_t value = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<uint8_t>(value >> (bits - 8));
    const uint32_t top = (1u << bits) - 1;
    return static_cast<uint8_t>((value * 255 + top / 2) / top);
}

PixelConverter::PixelConverter(const PixelFormat& f) : format(f) {
    const int bpp = f.bitsPerPixel;
    if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return;
    if (!fits(f.redMask, bpp) || !fits(f.greenMask, bpp) || !fits(f.blueMask, bpp)) return;
    for (auto [channel, mask] : {std::pair{&red, f.redMask}, {&green, f.greenMask}, {&blue, f.blueMask}}) {
        channel->shift = std::countr_zero(mask);
        channel->bits = std::popcount(mask);
    }
    ok = true;
    direct = bpp == 32 && !f.msbFirst && f.redMask == 0xFF0000 && f.greenMask == 0xFF00 && f.blueMask == 0xFF;
    if (bpp == 16) {
        table16.resize(65536);
        for (uint32_t p = 0; p < 65536; ++p)
            table16[p] = blue.toByte(p, f.blueMask) | green.toByte(p, f.greenMask) << 8 |
                         red.toByte(p, f.redMask) << 16 | 0xFF000000u;
    }
}

uint32_t PixelConverter::readPixel(const uint8_t* at) const {
    const int bytes = format.bitsPerPixel / 8;
    uint32_t pixel = 0;
    for (int i = 0; i < bytes; ++i) {
        const int shift = format.msbFirst ? 8 * (bytes - 1 - i) : 8 * i;
        pixel |= static_cast<uint32_t>(at[i]) << shift;
    }
    return pixel;
}

void PixelConverter::convert(const uint8_t* source, std::size_t sourceStride, int width, int height,
                             uint8_t* target) const {
    if (!ok || width <= 0 || height <= 0) return;
    const std::size_t targetStride = static_cast<std::size_t>(width) * 4;
    const int bytes = format.bitsPerPixel / 8;
    for (int y = 0; y < height; ++y) {
        const uint8_t* in = source + y * sourceStride;
        uint8_t* out = target + y * targetStride;
        if (direct) {
            std::memcpy(out, in, targetStride);
            continue;
        }
        for (int x = 0; x < width; ++x, in += bytes, out += 4) {
            const uint32_t pixel = readPixel(in);
            if (!table16.empty()) {
                const uint32_t bgra = table16[pixel];
                out[0] = static_cast<uint8_t>(bgra);
                out[1] = static_cast<uint8_t>(bgra >> 8);
                out[2] = static_cast<uint8_t>(bgra >> 16);
                out[3] = 255;
                continue;
            }
            out[0] = blue.toByte(pixel, format.blueMask);
            out[1] = green.toByte(pixel, format.greenMask);
            out[2] = red.toByte(pixel, format.redMask);
            out[3] = 255;
        }
    }
}
