// The consent box: a yes/no window of tovrex-ui on the console session's display. The program
// draws it; the title, the question, the default and the time-out are decided here.
#include "ui/ui.h"
#include "ui/ui_client.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <pwd.h>
#include <sys/stat.h>
#include <vector>

namespace {

std::map<std::string, std::string> readKeyValues(const std::string& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

std::string homeOf(const std::string& user) {
    if (user.empty()) return {};
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
    return found->pw_dir ? found->pw_dir : "";
}

bool isFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The session file that tests (and hosts without logind) write, else logind's active session on
// seat0, else our own $DISPLAY.
UiTarget consoleDisplay() {
    UiTarget out;
    const char* root = std::getenv("TOVREX_ROOT");
    std::string sessionFile = std::string(root ? root : "") + "/run/tovrex/console-session";
    if (isFile(sessionFile)) {
        auto values = readKeyValues(sessionFile);
        out.display = values["DISPLAY"];
        out.xauthority = values["XAUTHORITY"];
        if (out.xauthority.empty() && isFile(homeOf(values["USER"]) + "/.Xauthority"))
            out.xauthority = homeOf(values["USER"]) + "/.Xauthority";
        return out;
    }
    auto seat = readKeyValues("/run/systemd/seats/seat0");
    const std::string& active = seat["ACTIVE"];
    if (!active.empty() && active.find('/') == std::string::npos) {
        auto session = readKeyValues("/run/systemd/sessions/" + active);
        if (!session["DISPLAY"].empty()) {
            out.display = session["DISPLAY"];
            std::string xauth = homeOf(session["USER"]) + "/.Xauthority";
            if (isFile(xauth)) out.xauthority = xauth;
            return out;
        }
    }
    if (const char* display = std::getenv("DISPLAY")) out.display = display;
    if (const char* xauth = std::getenv("XAUTHORITY")) out.xauthority = xauth;
    return out;
}

} // namespace

int askConsoleUser(const std::string& text, int timeoutSeconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::max(timeoutSeconds, 1));
    auto program = UiProgram::start(consoleDisplay());
    const int64_t box = 1;
    if (!program || !program->send({{"op", "show"},
                                    {"window", box},
                                    {"kind", "yesno"},
                                    {"title", "Palvane - 遠端連線要求"},
                                    {"text", text},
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
