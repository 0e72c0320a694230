// Chat messages from one viewer, system notes, chat.json contents and the lines the chat window
// process writes (it runs as the person at the computer), in any order, through the chat handlers.
// Each line of the input is one event: "S0" / "S1" a temporary / account viewer's session, "N" and raw
// bytes a system note, "F" and raw bytes the content of chat.json for a fresh load, "W" and raw bytes
// a line from the window, "O" / "C" the session's chat begins / ends, anything else a viewer message.
#include "app/json.h"
#include "app/settings.h"
#include "fuzz/fuzz_session.h"
#include "fuzz/fuzz_support.h"
#include "session/session.h"
#include "tools/chat/chat.h"
#include "tools/chat/window_link.h"

#include <filesystem>
#include <fstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        setConfigDir(fuzzsupport::quietPrivateProcess() + "/settings");
        // The window's disconnect reaches the handler; ending the session is the session's business.
        setEndSessionHandler([](const std::shared_ptr<Session>&) {});
        return true;
    }();
    (void)ready;
    // Every input starts from no history, so that one input's records do not slow the next.
    std::filesystem::remove(chatHistoryPath());
    forgetChatHistoryForTests();
    fuzzsupport::startViewerSession(true);
    std::string_view input = fuzzsupport::text(data, size);
    while (!input.empty()) {
        const std::string_view line = fuzzsupport::takeLine(input);
        if (line == "S0" || line == "S1") {
            fuzzsupport::startViewerSession(line == "S1");
        } else if (line == "O") {
            openChat(currentViewerAccount());
            attachChatToSession(currentSession());
        } else if (line == "C") {
            closeChat();
        } else if (!line.empty() && line[0] == 'N') {
            addChatSystemNote(std::string(line.substr(1)));
        } else if (!line.empty() && line[0] == 'W') {
            handleChatWindowEvent(std::string(line.substr(1)));
        } else if (!line.empty() && line[0] == 'F') {
            std::ofstream(chatHistoryPath(), std::ios::binary | std::ios::trunc) << line.substr(1);
            forgetChatHistoryForTests();
            if (auto session = currentSession()) sendChatHistory(*session);
        } else {
            nlohmann::json message = fuzzsupport::parseLikeHost(line);
            if (!message.is_object()) continue;
            try {
                if (auto session = currentSession()) handleChatMessage(*session, message);
            } catch (const BadField&) {
                // The router drops such a message whole.
            }
        }
    }
    closeChat();
    closeSession();
    return 0;
}
