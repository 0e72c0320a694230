// File messages and binary chunks from one viewer, in any order, through the file transfer handler.
// Each line of the input is one event: "B" and raw bytes is a binary chunk, "A" the session's end,
// "S0" / "S1" a temporary / account viewer's session, anything else a viewer message.
#include "fuzz/fuzz_session.h"
#include "fuzz/fuzz_support.h"
#include "session/session.h"
#include "tools/files/files.h"

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool isolated = [] {
        // A root host with nobody at the console: every file operation is refused, so no input can
        // write into a real user's folders; a host that is not root would act for its own user.
        fuzzsupport::quietPrivateProcess();
        return geteuid() == 0;
    }();
    if (!isolated) return 0;
    fuzzsupport::startViewerSession(true);
    std::string_view input = fuzzsupport::text(data, size);
    while (!input.empty()) {
        const std::string_view line = fuzzsupport::takeLine(input);
        if (!line.empty() && line[0] == 'B') {
            writeUploadChunk(currentSession(), reinterpret_cast<const uint8_t*>(line.data()) + 1,
                             line.size() - 1);
        } else if (line == "A") {
            closeSession();
        } else if (line == "S0" || line == "S1") {
            fuzzsupport::startViewerSession(line == "S1");
        } else {
            nlohmann::json message = fuzzsupport::parseLikeHost(line);
            if (message.is_object()) handleFileMessage(currentSession(), message);
        }
    }
    closeSession();
    return 0;
}
