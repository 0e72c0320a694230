#include "app/options.h"

#include "app/settings.h"
#include "platform/version.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

const char* const usageText =
    "Usage: tovrex                 run with the saved settings (first run: setup)\n"
    "       tovrex --setup         change the server / add this PC to your account again\n"
    "       tovrex --forget        delete the saved settings of this PC\n"
    "       tovrex --install-service [--setup]   (admin) run as a Windows service:\n"
    "                              starts with Windows, controls admin windows, UAC, lock screen\n"
    "       tovrex --uninstall-service           (admin) remove the service\n"
    "       tovrex --adhoc [--server URL] [--id 123456789] [--password 123456]\n"
    "                              temporary ID + password only, nothing saved\n"
    "       tovrex --gui           the window shown on a double click (also: --install-gui,\n"
    "                              --uninstall-gui, --adhoc-gui)\n"
    "       tovrex --enable-terminal | --disable-terminal\n"
    "                              allow / refuse the remote terminal on this PC (default: allowed\n"
    "                              for the logged-in owner; service install: run as administrator)\n"
    "       tovrex --enable-terminal-admin | --disable-terminal-admin\n"
    "                              allow / refuse opening it as administrator (default: allowed)\n"
    "       tovrex --config-dir DIR ...   keep the settings in DIR (testing, a second copy)\n"
    "       tovrex --version | --check-update --server URL\n"
    "options: [--ask]  the person at this PC must allow every connection\n"
    "options: [--fps 30] [--bitrate 4000] [--test-pattern] [--bench <frames>]\n"
    "         [--relay-only] [--ws-relay] [--insecure] [--dry-input]\n"
    "  --dry-input    print received mouse/keyboard events instead of injecting them\n"
    "  --server       remote.example.com, wss://... (internet) or ws://... (LAN)\n"
    "  --relay-only   WebRTC through the TURN relay only (testing)\n"
    "  --ws-relay     server relay only, never switch to WebRTC\n"
    "  --insecure     do not verify the wss:// certificate (self-signed test servers)\n";

struct Flag {
    const char* name;
    bool Options::*field;
};

const Flag flags[] = {
    {"--test-pattern", &Options::testPattern},
    {"--relay-only", &Options::relayOnly},
    {"--insecure", &Options::insecure},
    {"--ws-relay", &Options::wsRelay},
    {"--adhoc", &Options::adhoc},
    {"--setup", &Options::setup},
    {"--forget", &Options::forget},
    {"--install-service", &Options::installService},
    {"--uninstall-service", &Options::uninstallService},
    {"--service", &Options::service},
    {"--agent", &Options::agent},
    {"--ask", &Options::ask},
    {"--gui", &Options::gui},
    {"--adhoc-gui", &Options::adhocGui},
    {"--install-gui", &Options::installGui},
    {"--uninstall-gui", &Options::uninstallGui},
    {"--check-update", &Options::checkUpdate},
    {"--dry-input", &Options::dryInput},
};

struct Switch {
    const char* name;
    int32_t Options::*field;
    int32_t value;
};

const Switch switches[] = {
    {"--enable-terminal", &Options::enableTerminal, 1},
    {"--disable-terminal", &Options::enableTerminal, 0},
    {"--enable-terminal-admin", &Options::enableTerminalAdmin, 1},
    {"--disable-terminal-admin", &Options::enableTerminalAdmin, 0},
};

struct Number {
    const char* name;
    int32_t Options::*field;
};

const Number numbers[] = {
    {"--fps", &Options::fps},
    {"--bitrate", &Options::bitrate},
    {"--bench", &Options::bench},
};

struct Text {
    const char* name;
    std::string Options::*field;
};

const Text texts[] = {
    {"--server", &Options::server},        {"--id", &Options::id},
    {"--password", &Options::password},    {"--log-file", &Options::logFile},
    {"--config-dir", &Options::configDir},
};

} // namespace

const std::string& usageMessage() {
    static const std::string text = usageText;
    return text;
}

bool parseDecimal(const std::string& text, int32_t& value) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    // Accumulate as a magnitude with one spare bit so INT32_MIN still fits.
    int64_t magnitude = 0;
    const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                   : std::numeric_limits<int32_t>::max();
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > limit) return false;
    }
    value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return true;
}

int parseCommandLine(int argc, char** argv, Options& options, std::string& output) {
    options = Options{};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto takeValue = [&]() -> std::string {
            return i + 1 < argc ? std::string(argv[++i]) : std::string();
        };
        bool matched = false;
        for (const Flag& flag : flags)
            if (arg == flag.name) {
                options.*flag.field = true;
                matched = true;
                break;
            }
        if (matched) continue;
        for (const Switch& sw : switches)
            if (arg == sw.name) {
                options.*sw.field = sw.value;
                matched = true;
                break;
            }
        if (matched) continue;
        for (const Text& text : texts)
            if (arg == text.name) {
                options.*text.field = takeValue();
                matched = true;
                break;
            }
        if (matched) continue;
        for (const Number& number : numbers)
            if (arg == number.name) {
                const std::string value = takeValue();
                int32_t parsed = 0;
                if (!parseDecimal(value, parsed)) {
                    output = "無效的數字：" + arg + " " + value + "\n";
                    return 1;
                }
                options.*number.field = parsed;
                matched = true;
                break;
            }
        if (matched) continue;
        if (arg == "--version") {
            output = std::string("tovrex ") + programVersion + "\n";
            return 0;
        }
        output = usageMessage();
        return arg == "--help" || arg == "-h" ? 0 : 1;
    }
    if (!options.server.empty()) options.server = normalizeServerUrl(options.server);
    if (options.fps < 1) options.fps = 1;
    return -1;
}

Options parseArgs(int argc, char** argv) {
    Options options;
    std::string output;
    const int code = parseCommandLine(argc, argv, options, output);
    if (code >= 0) {
        std::fwrite(output.data(), 1, output.size(), stdout);
        std::fflush(stdout);
        std::exit(code);
    }
    return options;
}
