// One input message as the data channel and the server's "input" hand it over: JSON text. Dry input,
// so nothing reaches a screen.
#include "fuzz/fuzz_support.h"
#include "input/input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzzsupport::quietPrivateProcess();
    static const bool dry = (setDryInput(true), setInputRect(0, 0, 1920, 1080), true);
    (void)dry;
    handleInputMessage(std::string(fuzzsupport::text(data, size)));
    return 0;
}
