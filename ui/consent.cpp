// The consent box: a yes/no window of the window mode on the console session's display. The program
// draws it; the title, the question, the default and the time-out are decided here.
#include "ui/ui.h"
#include "ui/ui_client.h"

#include "platform/process.h"

#include <algorithm>
#include <chrono>

namespace {

// Room for any question of ours; a longer one (an account name from the server) is cut, not refused.
constexpr std::size_t maxQuestion = 60000;

} // namespace

int askConsoleUser(const std::string& text, int timeoutSeconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::max(timeoutSeconds, 1));
    const auto session = sessionForWindows();
    if (!session) return -1;
    auto program = UiProgram::start(*session);
    const int64_t box = 1;
    if (!program || !program->send({{"op", "show"},
                                    {"window", box},
                                    {"kind", "yesno"},
                                    {"title", "Palvane - 遠端連線要求"},
                                    {"text", text.substr(0, maxQuestion)},
                                    {"default", "no"}}))
        return -1;
    UiEvent event;
    while (program->next(event, deadline) == UiProgram::Wait::Event) {
        if (event.window != box) continue;
        if (event.event == "click" && event.control == "yes") return 1;
        if (event.event == "click" && event.control == "no") return 0;
        if (event.event == "error") return -1;
        // A close request does not answer: the box has no close of its own.
    }
    return -1;
}
