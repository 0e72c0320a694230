// GStreamer's H.264 encoder elements as transforms for the hardware encoder. Nothing of GStreamer is
// seen through this header.
#pragma once

#include "rtc/hw_transform.h"

#include <string>
#include <vector>

namespace hw {

// The machine's hardware video encoders that take NV12 and give byte-stream H.264 access units,
// highest rank first. Starts the engine; throws std::runtime_error when it does not start.
std::vector<Candidate> gstHardwareCandidates();

// The named element factories, in this order, whatever they are (a test hands in a software one).
std::vector<Candidate> gstCandidates(const std::vector<std::string>& factoryNames);

} // namespace hw
