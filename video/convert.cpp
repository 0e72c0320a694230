/*
 * Converts a BGRA picture to 4:2:0 by splitting its row pairs into bands, one per thread, and
 * giving each row pair to one of three kernels. The two vector kernels take 16 pixels a step and
 * hand what is left of the row down, AVX2 to SSE2 and SSE2 to scalar, so odd widths are dealt with
 * in the scalar code. The kernels use the same integer formulas and rounding and must stay
 * byte-for-byte equal, or the right edge of a picture would differ from the rest. Bands write
 * separate rows and need no lock.
 */
#include "video/convert.h"

#include <immintrin.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

// Black gives 16 and white gives ((56100 + 128) >> 8) + 16 = 235, so the result fits a byte
// without clamping.
inline uint8_t luma(const uint8_t* p) {
    return static_cast<uint8_t>(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
}

// One row pair, blocks from firstBlock to the end of the row. row1 may equal row0 (odd last row).
void pairScalar(const uint8_t* row0, const uint8_t* row1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v,
                int step, int width, int firstBlock) {
    const int blocks = (width + 1) / 2;
    for (int k = firstBlock; k < blocks; ++k) {
        // In a row of 5 pixels, block 2 starts at column 4 and x1 is held at 4 too, so column 5
        // past the end is not read.
        const int x0 = 2 * k, x1 = std::min(2 * k + 1, width - 1);
        const uint8_t *a = row0 + x0 * 4, *b = row0 + x1 * 4, *c = row1 + x0 * 4, *d = row1 + x1 * 4;
        y0[x0] = luma(a);
        y1[x0] = luma(c);
        if (x1 != x0) {
            y0[x1] = luma(b);
            y1[x1] = luma(d);
        }
        const int avgB = (a[0] + b[0] + c[0] + d[0] + 2) >> 2;
        const int avgG = (a[1] + b[1] + c[1] + d[1] + 2) >> 2;
        const int avgR = (a[2] + b[2] + c[2] + d[2] + 2) >> 2;
        // The three weights add up to 0, so grey gives 128. The sum can be negative and the shift
        // must round down: yellow (B 0, G and R 255) gives -28432 >> 8 = -112, hence 16.
        u[k * step] = static_cast<uint8_t>(((112 * avgB - 74 * avgG - 38 * avgR + 128) >> 8) + 128);
        v[k * step] = static_cast<uint8_t>(((112 * avgR - 94 * avgG - 18 * avgB + 128) >> 8) + 128);
    }
}

// With a step of 2 the bytes in between are left alone, because in an interleaved plane they hold
// the other chroma channel.
void storeChroma(const uint8_t* us, const uint8_t* vs, int count, uint8_t* u, uint8_t* v, int step) {
    for (int i = 0; i < count; ++i) {
        u[i * step] = us[i];
        v[i * step] = vs[i];
    }
}

// ---- SSE2: 16 pixels (8 blocks) a step ----

struct Channels128 {
    __m128i b, g, r; // 8 pixels, 16 bits each
};

inline Channels128 split8(const uint8_t* p) {
    const __m128i mask = _mm_set1_epi32(0xFF);
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    return {_mm_packs_epi32(_mm_and_si128(lo, mask), _mm_and_si128(hi, mask)),
            _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 8), mask),
                            _mm_and_si128(_mm_srli_epi32(hi, 8), mask)),
            _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 16), mask),
                            _mm_and_si128(_mm_srli_epi32(hi, 16), mask))};
}

// The sum stays below 65536, so wrapping 16-bit products give the exact unsigned value.
inline __m128i luma8(const Channels128& c) {
    __m128i sum =
        _mm_add_epi16(_mm_mullo_epi16(c.r, _mm_set1_epi16(66)), _mm_mullo_epi16(c.g, _mm_set1_epi16(129)));
    sum = _mm_add_epi16(sum, _mm_mullo_epi16(c.b, _mm_set1_epi16(25)));
    sum = _mm_add_epi16(sum, _mm_set1_epi16(128));
    // The shift must be the logical one: white sums to 56228, which is negative as a signed 16-bit
    // number.
    return _mm_add_epi16(_mm_srli_epi16(sum, 8), _mm_set1_epi16(16));
}

// Block averages of 8 blocks from two 8-pixel halves of both rows.
inline __m128i average8(__m128i top0, __m128i bottom0, __m128i top1, __m128i bottom1) {
    const __m128i ones = _mm_set1_epi16(1), two = _mm_set1_epi32(2);
    // Multiply-add with ones sums neighbouring columns, turning 8 two-row sums into 4 block sums
    // of at most 1020. The pack at the end puts the four blocks of the first half before those of
    // the second.
    __m128i s0 = _mm_madd_epi16(_mm_add_epi16(top0, bottom0), ones);
    __m128i s1 = _mm_madd_epi16(_mm_add_epi16(top1, bottom1), ones);
    s0 = _mm_srai_epi32(_mm_add_epi32(s0, two), 2);
    s1 = _mm_srai_epi32(_mm_add_epi32(s1, two), 2);
    return _mm_packs_epi32(s0, s1);
}

inline __m128i chroma8(__m128i main, __m128i minusA, __m128i minusB, int16_t ca, int16_t cb) {
    __m128i sum = _mm_sub_epi16(_mm_mullo_epi16(main, _mm_set1_epi16(112)),
                                _mm_mullo_epi16(minusA, _mm_set1_epi16(ca)));
    sum = _mm_sub_epi16(sum, _mm_mullo_epi16(minusB, _mm_set1_epi16(cb)));
    sum = _mm_add_epi16(sum, _mm_set1_epi16(128));
    // Unlike luma, this sum is signed and runs from -28432 to 28688. That fits 16 bits, but the
    // shift has to keep the sign.
    return _mm_add_epi16(_mm_srai_epi16(sum, 8), _mm_set1_epi16(128));
}

// Eight U then eight V samples, stored at chroma column k of planes whose samples are step apart.
inline void storeUv8(__m128i uThenV, uint8_t* u, uint8_t* v, int k, int step) {
    // Separate planes take 8 samples in one store. With any other step a block store would
    // overwrite the bytes between the samples, so they are placed one by one.
    if (step == 1) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + k), uThenV);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + k), _mm_srli_si128(uThenV, 8));
    } else {
        alignas(16) uint8_t both[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(both), uThenV);
        storeChroma(both, both + 8, 8, u + k * step, v + k * step, step);
    }
}

void pairSse2(const uint8_t* row0, const uint8_t* row1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v,
              int step, int width) {
    // The loop stops while a full 64-byte load still lies inside the row. For width 37 it handles
    // columns 0 to 31, and pairScalar goes on at block 16 with columns 32 to 36.
    const int even = width & ~1;
    int x = 0;
    for (; x + 16 <= even; x += 16) {
        Channels128 t0 = split8(row0 + x * 4), t1 = split8(row0 + x * 4 + 32);
        Channels128 b0 = split8(row1 + x * 4), b1 = split8(row1 + x * 4 + 32);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), _mm_packus_epi16(luma8(t0), luma8(t1)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), _mm_packus_epi16(luma8(b0), luma8(b1)));
        __m128i avgB = average8(t0.b, b0.b, t1.b, b1.b);
        __m128i avgG = average8(t0.g, b0.g, t1.g, b1.g);
        __m128i avgR = average8(t0.r, b0.r, t1.r, b1.r);
        __m128i uv = _mm_packus_epi16(chroma8(avgB, avgG, avgR, 74, 38), chroma8(avgR, avgG, avgB, 94, 18));
        storeUv8(uv, u, v, x / 2, step);
    }
    pairScalar(row0, row1, y0, y1, u, v, step, width, x / 2);
}

// ---- AVX2: 32 pixels (16 blocks) a step ----
// Each 32-bit pixel splits into the 16-bit pairs (B, R) and (G, A), so one multiply-add gives a pixel's
// weighted sum; rounding and the offsets fold into one constant before the shift.

struct Pairs {
    __m256i br, ga; // 8 pixels
};

// The target attribute allows AVX2 instructions in this function without building the whole
// program for them. A processor without AVX2 would fault here, so the level has to be checked
// before pairAvx2 is called.
__attribute__((target("avx2"))) inline Pairs pairs8(const uint8_t* p) {
    const __m256i mask = _mm256_set1_epi32(0x00FF00FF);
    __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return {_mm256_and_si256(pixels, mask), _mm256_and_si256(_mm256_srli_epi32(pixels, 8), mask)};
}

// ((66R + 129G + 25B + 128) >> 8) + 16 in 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i luma8x32(const Pairs& p) {
    // The high half of the constant weighs R and the low half B. For the (G, A) pair the high half
    // is 0, which drops alpha.
    __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(p.br, _mm256_set1_epi32((66 << 16) | 25)),
                                   _mm256_madd_epi16(p.ga, _mm256_set1_epi32(129)));
    // 16 << 8 is a multiple of 256, so adding it before the shift gives the same result as adding
    // 16 after it.
    return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(128 + (16 << 8))), 8);
}

// Rounded block averages of 8 blocks (two 8-pixel vectors of both rows), in block order, as 16-bit pairs.
__attribute__((target("avx2"))) inline __m256i blockAverages(__m256i top0, __m256i bottom0, __m256i top1,
                                                             __m256i bottom1) {
    // Pair sums stay below 65536, so adding whole 32-bit lanes keeps the two halves apart.
    __m256i sums = _mm256_hadd_epi32(_mm256_add_epi16(top0, bottom0), _mm256_add_epi16(top1, bottom1));
    // The horizontal add works within 128-bit lanes and leaves the blocks as 0 1 4 5 2 3 6 7.
    // Swapping the two middle quarters restores 0 to 7.
    sums = _mm256_permute4x64_epi64(sums, 0xD8);
    return _mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(2)), 2);
}

// (c1 x first + c2 x second + cg x G + 128) >> 8, + 128, in 32-bit lanes; the sum stays above -32896.
__attribute__((target("avx2"))) inline __m256i chroma8x32(__m256i br, __m256i ga, int first, int second,
                                                          int green) {
    // Masking keeps the sign bits of a negative low weight out of the high half. Without it -18
    // would turn the R weight into -1, and a negative green weight would mix alpha into the sum.
    __m256i sum =
        _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32((second << 16) | (first & 0xFFFF))),
                         _mm256_madd_epi16(ga, _mm256_set1_epi32(green & 0xFFFF)));
    return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(128 + (128 << 8))), 8);
}

// 16 pixels of both rows a step: few enough vectors to stay in registers.
__attribute__((target("avx2"))) void pairAvx2(const uint8_t* row0, const uint8_t* row1, uint8_t* y0,
                                              uint8_t* y1, uint8_t* u, uint8_t* v, int step, int width) {
    const int even = width & ~1;
    // The packs also work per lane, so four-byte groups come out as top 0-3, top 8-11, bottom 0-3,
    // bottom 8-11, then top 4-7, top 12-15, bottom 4-7, bottom 12-15. This order puts the whole
    // top row first, then the bottom row; for chroma it yields 8 U, then 8 V.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int x = 0;
    for (; x + 16 <= even; x += 16) {
        const Pairs t0 = pairs8(row0 + x * 4), t1 = pairs8(row0 + x * 4 + 32);
        const Pairs b0 = pairs8(row1 + x * 4), b1 = pairs8(row1 + x * 4 + 32);
        const __m256i top = _mm256_packs_epi32(luma8x32(t0), luma8x32(t1));    // 16-bit, lanes interleaved
        const __m256i bottom = _mm256_packs_epi32(luma8x32(b0), luma8x32(b1)); // likewise
        const __m256i luma = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(top, bottom), order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), _mm256_castsi256_si128(luma));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), _mm256_extracti128_si256(luma, 1));
        const __m256i br = blockAverages(t0.br, b0.br, t1.br, b1.br);
        const __m256i ga = blockAverages(t0.ga, b0.ga, t1.ga, b1.ga);
        const __m256i uv16 =
            _mm256_packs_epi32(chroma8x32(br, ga, 112, -38, -74), chroma8x32(br, ga, -18, 112, -94));
        const __m256i uv = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(uv16, uv16), order);
        storeUv8(_mm256_castsi256_si128(uv), u, v, x / 2, step); // 8 U, then 8 V
    }
    // At most 15 pixels are left, too few for the SSE2 loop, so they pass straight on to
    // pairScalar. x is even, so the blocks keep their column pairs, and a width of 0 does nothing.
    pairSse2(row0 + x * 4, row1 + x * 4, y0 + x, y1 + x, u + (x / 2) * step, v + (x / 2) * step, step,
             width - x);
}

} // namespace

SimdLevel bestSimdLevel() {
    // Bands ask for the level from several threads at once; a function-local static is initialised
    // once, and the other threads wait for it.
    static const SimdLevel level = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? SimdLevel::Avx2 : SimdLevel::Sse2;
    }();
    return level;
}

const char* simdLevelName(SimdLevel level) {
    switch (level) {
    case SimdLevel::Avx2:
        return "AVX2";
    case SimdLevel::Sse2:
        return "SSE2";
    default:
        return "scalar";
    }
}

void convertBgraBandWith(SimdLevel level, const uint8_t* bgra, int stride, int width, int height,
                         uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane, int chromaStep,
                         int chromaRowStride, int firstPair, int endPair) {
    if (width <= 0 || height <= 0) return;
    std::vector<uint8_t> spareRow; // the Y row below an odd last row is thrown away
    for (int r = firstPair; r < endPair; ++r) {
        const int top = 2 * r;
        if (top >= height) break;
        const bool single = top + 1 >= height;
        const uint8_t* row0 = bgra + static_cast<std::ptrdiff_t>(top) * stride;
        // Using the last row twice gives it the full weight of a block. Its second Y row needs a
        // spare target: with height 5 it would land at 5 x width, which in a packed I420 buffer is
        // the start of U.
        const uint8_t* row1 = single ? row0 : row0 + stride;
        uint8_t* y0 = yPlane + static_cast<std::ptrdiff_t>(top) * width;
        uint8_t* y1 = y0 + width;
        if (single) {
            spareRow.resize(width);
            y1 = spareRow.data();
        }
        uint8_t* u = uPlane + static_cast<std::ptrdiff_t>(r) * chromaRowStride;
        uint8_t* v = vPlane + static_cast<std::ptrdiff_t>(r) * chromaRowStride;
        switch (level) {
        case SimdLevel::Avx2:
            pairAvx2(row0, row1, y0, y1, u, v, chromaStep, width);
            break;
        case SimdLevel::Sse2:
            pairSse2(row0, row1, y0, y1, u, v, chromaStep, width);
            break;
        default:
            pairScalar(row0, row1, y0, y1, u, v, chromaStep, width, 0);
        }
    }
}

void convertBgraBand(const uint8_t* bgra, int stride, int width, int height, uint8_t* yPlane, uint8_t* uPlane,
                     uint8_t* vPlane, int chromaStep, int chromaRowStride, int firstPair, int endPair) {
    convertBgraBandWith(bestSimdLevel(), bgra, stride, width, height, yPlane, uPlane, vPlane, chromaStep,
                        chromaRowStride, firstPair, endPair);
}

void convertBgraToYuv420(const uint8_t* bgra, int stride, int width, int height, uint8_t* yPlane,
                         uint8_t* uPlane, uint8_t* vPlane, int chromaStep, int chromaRowStride,
                         int bandCount) {
    const int pairs = (height + 1) / 2;
    const int n = std::max(1, bandCount);
    // 525 row pairs in 4 bands give 0-131, 131-262, 262-393 and 393-525: each end is the next
    // start, so no pair is missed or done twice. With more bands than pairs some are empty. The
    // captures are references to this call's parameters, which is why the threads must be joined
    // before it returns.
    auto band = [&](int k) {
        convertBgraBand(bgra, stride, width, height, yPlane, uPlane, vPlane, chromaStep, chromaRowStride,
                        static_cast<int>(static_cast<int64_t>(k) * pairs / n),
                        static_cast<int>(static_cast<int64_t>(k + 1) * pairs / n));
    };
    std::vector<std::thread> threads;
    // With the space reserved, an exception in the loop means the thread did not start, so running
    // the band here cannot do it twice.
    threads.reserve(n - 1);
    for (int k = 1; k < n; ++k) {
        try {
            threads.emplace_back(band, k);
        } catch (const std::exception&) {
            band(k); // no thread to be had: this band runs here
        }
    }
    band(0);
    for (auto& thread : threads)
        thread.join();
}

int conversionThreadCount() {
    // The library may report 0 when it does not know the count; that gives one band.
    const unsigned processors = std::thread::hardware_concurrency();
    if (processors >= 4) return 4;
    return processors < 2 ? 1 : 2;
}
