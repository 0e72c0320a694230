#include "rtc/rtc.h"

#include <stdexcept>

namespace rtc {
void initLogger() {}
std::shared_ptr<PeerConnection> PeerConnection::create(const Configuration&) {
    throw std::runtime_error("not built");
}
} // namespace rtc
