#include "video/convert.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Written from the formulas, pixel by pixel: an odd last column or row is counted twice in its block.
struct Planes {
    std::vector<uint8_t> y, u, v;
};

Planes reference(const std::vector<uint8_t>& bgra, int stride, int width, int height) {
    Planes out;
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    out.y.resize(static_cast<std::size_t>(width) * height);
    out.u.resize(static_cast<std::size_t>(cw) * ch);
    out.v.resize(out.u.size());
    auto at = [&](int x, int y, int c) {
        return int(bgra[static_cast<std::size_t>(y) * stride + x * 4 + c]);
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out.y[static_cast<std::size_t>(y) * width + x] =
                uint8_t(((66 * at(x, y, 2) + 129 * at(x, y, 1) + 25 * at(x, y, 0) + 128) >> 8) + 16);
    for (int r = 0; r < ch; ++r)
        for (int k = 0; k < cw; ++k) {
            int xs[2] = {2 * k, std::min(2 * k + 1, width - 1)},
                ys[2] = {2 * r, std::min(2 * r + 1, height - 1)};
            int sum[3] = {0, 0, 0};
            for (int yy : ys)
                for (int xx : xs)
                    for (int c = 0; c < 3; ++c)
                        sum[c] += at(xx, yy, c);
            int b = (sum[0] + 2) >> 2, g = (sum[1] + 2) >> 2, rr = (sum[2] + 2) >> 2;
            out.u[static_cast<std::size_t>(r) * cw + k] =
                uint8_t(((112 * b - 74 * g - 38 * rr + 128) >> 8) + 128);
            out.v[static_cast<std::size_t>(r) * cw + k] =
                uint8_t(((112 * rr - 94 * g - 18 * b + 128) >> 8) + 128);
        }
    return out;
}

std::vector<uint8_t> randomPicture(int stride, int height, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> pixels(static_cast<std::size_t>(stride) * height);
    for (auto& byte : pixels)
        byte = uint8_t(random());
    // Extremes as well: every channel all 0 or all 255 in some runs.
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4 * 37)
        pixels[i] = pixels[i + 1] = pixels[i + 2] = (i & 1) ? 0 : 255;
    return pixels;
}

std::vector<SimdLevel> levels() {
    std::vector<SimdLevel> all{SimdLevel::Scalar, SimdLevel::Sse2};
    if (bestSimdLevel() == SimdLevel::Avx2) all.push_back(SimdLevel::Avx2);
    return all;
}

} // namespace

TEST(Convert, EveryPathMatchesTheReferenceBitForBit) {
    struct Size {
        int width, height, padding;
    } sizes[] = {{2, 2, 0},      {1, 1, 0},       {3, 5, 4},      {17, 9, 0},  {33, 3, 12},
                 {64, 2, 0},     {66, 34, 8},     {127, 63, 0},   {31, 32, 0}, {95, 7, 20},
                 {1281, 721, 0}, {1920, 1080, 0}, {1366, 768, 64}};
    for (const Size& size : sizes) {
        const int stride = size.width * 4 + size.padding;
        auto picture = randomPicture(stride, size.height, size.width * 131 + size.height);
        Planes want = reference(picture, stride, size.width, size.height);
        const int cw = (size.width + 1) / 2, ch = (size.height + 1) / 2;
        for (SimdLevel level : levels()) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " " +
                         simdLevelName(level));
            Planes got{std::vector<uint8_t>(want.y.size()), std::vector<uint8_t>(want.u.size()),
                       std::vector<uint8_t>(want.v.size())};
            convertBgraBandWith(level, picture.data(), stride, size.width, size.height, got.y.data(),
                                got.u.data(), got.v.data(), 1, cw, 0, ch);
            EXPECT_EQ(got.y, want.y);
            EXPECT_EQ(got.u, want.u);
            EXPECT_EQ(got.v, want.v);
        }
        for (int bands : {1, 2, 3, 4}) {
            std::vector<uint8_t> planes(want.y.size() + 2 * want.u.size());
            uint8_t* y = planes.data();
            convertBgraToYuv420(picture.data(), stride, size.width, size.height, y, y + want.y.size(),
                                y + want.y.size() + want.u.size(), 1, cw, bands);
            EXPECT_TRUE(std::equal(want.y.begin(), want.y.end(), y)) << bands << " bands";
            EXPECT_TRUE(std::equal(want.u.begin(), want.u.end(), y + want.y.size())) << bands << " bands";
        }
        // Interleaved chroma (NV12) takes the same samples.
        std::vector<uint8_t> nv12(want.y.size() + 2 * want.u.size() + 1);
        uint8_t* uv = nv12.data() + want.y.size();
        convertBgraToYuv420(picture.data(), stride, size.width, size.height, nv12.data(), uv, uv + 1, 2,
                            2 * cw, 4);
        for (int i = 0; i < cw * ch; ++i) {
            ASSERT_EQ(uv[2 * i], want.u[i]);
            ASSERT_EQ(uv[2 * i + 1], want.v[i]);
        }
        (void)ch;
    }
}

TEST(Convert, KnownColours) {
    struct {
        uint8_t b, g, r;
        int y, u, v;
    } colours[] = {{255, 255, 255, 235, 128, 128},
                   {0, 0, 0, 16, 128, 128},
                   {0, 0, 255, 82, 90, 240},
                   {0, 255, 0, 144, 54, 34},
                   {255, 0, 0, 41, 240, 110}};
    for (const auto& colour : colours)
        for (SimdLevel level : levels()) {
            const int w = 64, h = 4;
            std::vector<uint8_t> picture(w * h * 4);
            for (int i = 0; i < w * h; ++i) {
                picture[i * 4] = colour.b;
                picture[i * 4 + 1] = colour.g;
                picture[i * 4 + 2] = colour.r;
            }
            std::vector<uint8_t> y(w * h), u(w * h / 4), v(w * h / 4);
            convertBgraBandWith(level, picture.data(), w * 4, w, h, y.data(), u.data(), v.data(), 1, w / 2, 0,
                                2);
            EXPECT_EQ(y[77], colour.y);
            EXPECT_EQ(u[40], colour.u);
            EXPECT_EQ(v[40], colour.v);
        }
}

TEST(Convert, TwoRowsWithFourBandsAllGoToTheLastBand) {
    std::vector<uint8_t> picture(8 * 2 * 4, 255), y(16, 0), u(4, 0), v(4, 0);
    convertBgraToYuv420(picture.data(), 32, 8, 2, y.data(), u.data(), v.data(), 1, 4, 4);
    for (uint8_t value : y)
        EXPECT_EQ(value, 235);
    for (uint8_t value : u)
        EXPECT_EQ(value, 128);
}
