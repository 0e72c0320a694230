#include "ui/boxes.h"
#include "ui/ui_client.h"

#include "platform/process.h"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

constexpr int64_t box = 1;

// The control the person pressed; "close" for a box that a close answers; empty when the box could
// not be shown or the program ended first.
std::string answerOf(json show, bool closeAnswers) {
    const auto session = sessionForWindows();
    if (!session) return {};
    auto program = UiProgram::start(*session);
    show["op"] = "show";
    show["window"] = box;
    if (!program || !program->send(show)) return {};
    UiEvent event;
    for (;;) {
        const auto wait = program->next(event, std::chrono::steady_clock::now() + std::chrono::hours(1));
        if (wait == UiProgram::Wait::Ended) return {};
        if (wait != UiProgram::Wait::Event || event.window != box) continue;
        if (event.event == "error") return {};
        if (event.event == "click") return event.control;
        if (event.event == "close" && closeAnswers) return "close";
    }
}

} // namespace

bool messageBox(const std::string& title, const std::string& text, const std::string& icon) {
    return !answerOf({{"kind", "message"}, {"title", title}, {"text", text}, {"icon", icon}}, true).empty();
}

bool askYesNo(const std::string& title, const std::string& text) {
    return answerOf({{"kind", "yesno"}, {"title", title}, {"text", text}, {"default", "no"}}, false) == "yes";
}
