// BGRA to 4:2:0 YUV (BT.601 limited range, integer arithmetic), in bands over short-lived threads.
#pragma once

#include <cstdint>

enum class SimdLevel { Scalar, Sse2, Avx2 };

// The widest path this processor runs (chosen once at run time).
SimdLevel bestSimdLevel();
const char* simdLevelName(SimdLevel level);

// Fills the Y plane (width bytes a row) and the chroma planes: chroma sample k of row pair r goes to
// plane + r x chromaRowStride + k x chromaStep. An odd last column or row counts twice in its block.
// Bands 1..n-1 run on their own threads, band 0 on the caller's; all are joined before the return.
void convertBgraToYuv420(const uint8_t* bgra, int stride, int width, int height, uint8_t* yPlane,
                         uint8_t* uPlane, uint8_t* vPlane, int chromaStep, int chromaRowStride,
                         int bandCount);

// Row pairs firstPair (inclusive) to endPair (exclusive), on the best path or on the one given.
void convertBgraBand(const uint8_t* bgra, int stride, int width, int height, uint8_t* yPlane, uint8_t* uPlane,
                     uint8_t* vPlane, int chromaStep, int chromaRowStride, int firstPair, int endPair);
void convertBgraBandWith(SimdLevel level, const uint8_t* bgra, int stride, int width, int height,
                         uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane, int chromaStep,
                         int chromaRowStride, int firstPair, int endPair);

// 4 bands on a machine with at least 4 logical processors, 1 with fewer than 2, else 2.
int conversionThreadCount();
