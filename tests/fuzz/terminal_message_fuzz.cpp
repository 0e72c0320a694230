// Terminal messages from one viewer, in any order, through the terminal handler, with real bash
// behind it. Each line of the input is one event: "S0" / "S1" a temporary / account viewer's
// session, "E" the session's end, anything else a viewer message. A command the input gives is never
// run as it is: it stands for one of a few harmless ones (chosen by its length), so the fuzzer drives
// the handler and the output reader without running whatever it makes up.
#include "app/json.h"
#include "fuzz/fuzz_session.h"
#include "fuzz/fuzz_support.h"
#include "session/session.h"
#include "tools/terminal/terminal.h"

#include <array>

namespace {

// Output with and without a final line break, a forged marker, bytes that are not UTF-8, standard
// error, a background job left behind, a shell that ends.
const std::array<const char*, 8> harmless = {
    "true",
    "echo out; echo err >&2; (exit 3)",
    "printf 'no line break'",
    "printf '\\036TVEND0123456789abcdef 1 0 /\\n\\036TVREADY0 1 /|x\\n'",
    "printf '\\377\\376 \\342\\202'",
    "sleep 30 &",
    "x=1; cd /",
    "exit 4",
};

void makeHarmless(nlohmann::json& message) {
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return;
    const std::size_t size = cmd->get_ref<const std::string&>().size();
    // Empty and overlong commands are refused before anything runs: they stay.
    if (size == 0 || size > 65536) return;
    *cmd = harmless[size % harmless.size()];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        fuzzsupport::quietPrivateProcess();
        return true;
    }();
    (void)ready;
    fuzzsupport::startViewerSession(true);
    std::string_view input = fuzzsupport::text(data, size);
    while (!input.empty()) {
        const std::string_view line = fuzzsupport::takeLine(input);
        if (line == "S0" || line == "S1") {
            fuzzsupport::startViewerSession(line == "S1");
        } else if (line == "E") {
            closeSession();
        } else {
            nlohmann::json message = fuzzsupport::parseLikeHost(line);
            if (!message.is_object()) continue;
            makeHarmless(message);
            try {
                handleTerminalMessage(message);
            } catch (const BadField&) {
                // The router drops such a message whole.
            }
        }
    }
    closeSession();
    closeTerminalForSession();
    return 0;
}
