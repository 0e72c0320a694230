// The process-wide video values.
#include "video/video.h"

std::atomic<bool> keyFrameRequested{true};
std::atomic<int> targetBitrate{0};
StreamStats streamStats;
std::mutex statsMutex;
