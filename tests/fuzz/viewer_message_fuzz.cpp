// One viewer message ("data" of a "vmsg") through the router, with viewer "v1" current.
#include "fuzz/fuzz_session.h"
#include "fuzz/fuzz_support.h"
#include "session/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzzsupport::quietPrivateProcess();
    nlohmann::json message = fuzzsupport::parseLikeHost(fuzzsupport::text(data, size));
    if (message.is_discarded() || !message.is_object()) return 0;
    fuzzsupport::keepCurrentSession();
    onViewerMessage(message);
    return 0;
}
