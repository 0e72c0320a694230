// A program file with (or without) the preset configuration appended: [program][JSON][length][magic].
// The trailer reader must stay inside the file, and its JSON goes through the outside-JSON entry
// as the preset server's reader takes it.
#include "app/json.h"
#include "fuzz/fuzz_support.h"
#include "platform/platform.h"

#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzzsupport::quietPrivateProcess();
    const int fd = memfd_create("program", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    if (auto trailer = readConfigTrailer(fd)) {
        if (trailer->size > size || trailer->size != trailer->json.size() + 12) std::abort();
        const nlohmann::json doc = parseOutsideJson(trailer->json);
        if (!doc.is_discarded() && doc.is_object()) (void)doc.value("server", nlohmann::json()).is_string();
    }
    // The program's hash leaves the trailer out.
    if (sha256OfFile("/proc/self/fd/" + std::to_string(fd)).size() != 64) std::abort();
    close(fd);
    return 0;
}
