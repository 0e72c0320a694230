#pragma once

#include "app/options.h"

#include <cstdint>
#include <functional>
#include <string>

// The next picture is encoded as a key frame (a new viewer or path, a lost picture, another monitor).
void requestKeyFrame();
bool keyFrameRequestPending();
// The encoder's side: true once for each run of requests.
bool takeKeyFrameRequest();

// The bitrate the encoder aims at, in kbps.
int targetBitrateKbps();
void setTargetBitrate(int kbps);

struct StreamStats {
    double fps = 0;
    double kbps = 0;
    double captureMs = 0;
    double convertMs = 0;
    double encodeMs = 0;
    int width = 0;
    int height = 0;
    std::string encoder;
    std::string grabber;
    uint64_t dropped = 0;
};

// A consistent copy of the statistics the viewer's "ping" is answered with.
StreamStats streamStatsSnapshot();
// Changes some of them at once, under their lock (keep it quick).
void updateStreamStats(const std::function<void(StreamStats&)>& change);

// Thread body started once by the connect loop; returns when hostRunning clears.
void streamThread(Options options);
// Test hook: runs in each turn that serves a viewer, after it took that viewer and before its wait.
void setStreamTurnHookForTests(std::function<void()> hook);
int runBenchmark(const Options& options, int frames);
