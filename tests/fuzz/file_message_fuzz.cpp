// File messages and binary chunks from one viewer, in any order, through the file transfer handler.
// Each line of the input is one event: "B" and raw bytes is a binary chunk, "A" the session's end,
// "S0" / "S1" a temporary / account viewer's session, anything else a viewer message.
#include "fuzz/fuzz_support.h"
#include "session/session.h"
#include "tools/files/files.h"

#include <unistd.h>

#include <algorithm>
#include <memory>

namespace {

void startViewer(bool account) {
    static const auto socket = std::make_shared<rtc::WebSocket>();
    auto session = std::make_shared<Session>();
    session->viewerId = "v1";
    session->user = account ? "owner" : "";
    session->signalSocket = socket;
    startSession(session, "fuzz");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool isolated = [] {
        // A root host with nobody at the console: every file operation is refused, so no input can
        // write into a real user's folders; a host that is not root would act for its own user.
        fuzzsupport::quietPrivateProcess();
        return geteuid() == 0;
    }();
    if (!isolated) return 0;
    startViewer(true);
    std::string_view input = fuzzsupport::text(data, size);
    while (!input.empty()) {
        const std::size_t end = std::min(input.find('\n'), input.size());
        const std::string_view line = input.substr(0, end);
        input.remove_prefix(std::min(end + 1, input.size()));
        if (!line.empty() && line[0] == 'B') {
            writeUploadChunk(reinterpret_cast<const uint8_t*>(line.data()) + 1, line.size() - 1);
        } else if (line == "A") {
            abortAllTransfers();
        } else if (line == "S0" || line == "S1") {
            startViewer(line == "S1");
        } else {
            nlohmann::json message = fuzzsupport::parseLikeHost(line);
            if (message.is_object()) handleFileMessage(message);
        }
    }
    closeSession();
    return 0;
}
