// The viewer's answer, through the peer connection's check before the engine sees it. No offer was
// made, so SDP that passes the check is refused as unexpected: the engine itself is never fed.
#include "fuzz/fuzz_support.h"
#include "rtc/rtc.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzzsupport::quietPrivateProcess();
    static const auto peer = rtc::PeerConnection::create({});
    try {
        peer->setRemoteDescription(std::string(fuzzsupport::text(data, size)), "answer");
    } catch (const std::invalid_argument&) {
    } catch (const std::logic_error&) {
    }
    return 0;
}
