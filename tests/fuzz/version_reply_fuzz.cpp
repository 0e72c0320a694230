// The server's version reply: whatever it holds, the updater takes a digest only as 64 hexadecimal
// digits from the "sha256" string of an object, and never anything else.
#include "fuzz/fuzz_support.h"
#include "update/update.h"

#include <cctype>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzzsupport::quietPrivateProcess();
    const std::optional<std::string> digest = announcedDigest(fuzzsupport::text(data, size));
    if (!digest) return 0;
    if (digest->size() != 64) std::abort();
    for (const char c : *digest)
        if (!std::isxdigit(static_cast<unsigned char>(c))) std::abort();
    return 0;
}
