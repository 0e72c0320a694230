// The "iceServers" value of a "join", parsed as the host parses the join, then read by
// parseIceServers. Every server that comes out names a host and a port.
#include "fuzz/fuzz_support.h"
#include "session/session.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzzsupport::quietPrivateProcess();
    nlohmann::json value = fuzzsupport::parseLikeHost(fuzzsupport::text(data, size));
    if (value.is_discarded()) return 0;
    for (const rtc::IceServer& server : parseIceServers(value))
        if (server.hostname.empty() || server.port == 0) std::abort();
    return 0;
}
