// A binary message from the server: [n][viewer ID][payload], checked against current viewer "v1".
#include "fuzz/fuzz_session.h"
#include "fuzz/fuzz_support.h"
#include "session/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzzsupport::quietPrivateProcess();
    fuzzsupport::keepCurrentSession();
    handleViewerBinary(rtc::Binary(data, data + size));
    return 0;
}
