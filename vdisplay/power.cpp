// The console's display and lid state, polled once a second by one thread for the whole process.
#include "platform/platform.h"
#include "platform/x11.h"
#include "vdisplay/internal.h"
#include "vdisplay/vdisplay.h"

#include <X11/extensions/dpms.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace vdisplay {
namespace {

std::atomic<int> displayState{-1};
std::atomic<int> lidState{-1};

std::mutex sourceMutex;
std::function<PowerState()> injectedSource;
std::mutex pollMutex; // the display watch is read by one caller at a time

// The display's connection stays with the watch thread; a server that went away is opened again.
struct DisplayWatch {
    std::unique_ptr<XConnection> x;
    bool hasDpms = false;

    int read() {
        if (!x || x->lost) {
            x = std::make_unique<XConnection>();
            if (!*x) {
                x.reset();
                return -1;
            }
            int eventBase = 0, errorBase = 0;
            hasDpms = x->firstExtensionRequest(
                [&](Display* d) { return DPMSQueryExtension(d, &eventBase, &errorBase) && DPMSCapable(d); });
        }
        // Without DPMS (Xvfb, Xorg's dummy driver) nothing ever switches the screen off.
        if (!hasDpms) return 1;
        CARD16 level = 0;
        BOOL enabled = False;
        bool answered;
        {
            std::lock_guard lock(xExtensionMutex());
            answered = DPMSInfo(x->display, &level, &enabled) != 0;
        }
        takeXError();
        if (!answered || x->lost) return -1;
        return displayStateOfDpms(enabled != 0, level);
    }
};

int readLid() {
    const std::filesystem::path folder = rootPrefix() + "/proc/acpi/button/lid";
    std::error_code error;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        files.push_back(it->path() / "state");
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file);
        std::ostringstream text;
        text << in.rdbuf();
        const int lid = parseLidState(text.str());
        if (lid >= 0) return lid;
    }
    return -1;
}

DisplayWatch& displayWatch() {
    static auto* watch = new DisplayWatch; // used by the watch thread until the process ends
    return *watch;
}

void poll() {
    std::lock_guard pollLock(pollMutex);
    std::function<PowerState()> source;
    {
        std::lock_guard lock(sourceMutex);
        source = injectedSource;
    }
    const PowerState state = source ? source() : PowerState{displayWatch().read(), readLid()};
    displayState = state.display;
    lidState = state.lid;
}

void startPowerWatch() {
    static std::once_flag started;
    std::call_once(started, [] {
        poll();
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                try {
                    poll();
                } catch (const std::exception& error) {
                    logVdisplay(std::string("power state: ") + error.what());
                }
            }
        }).detach();
    });
}

const char* displayText(int state) {
    switch (state) {
    case 0:
        return "off";
    case 1:
        return "on";
    case 2:
        return "dimmed";
    default:
        return "unknown";
    }
}

const char* lidText(int state) {
    switch (state) {
    case 0:
        return "closed";
    case 1:
        return "open";
    default:
        return "unknown";
    }
}

} // namespace

PowerState readPowerState() {
    std::lock_guard pollLock(pollMutex);
    return {displayWatch().read(), readLid()};
}

int displayStateOfDpms(bool enabled, unsigned level) {
    // Standby and suspend blank the screen as off does; X has no dimmed state.
    return !enabled || level == DPMSModeOn ? 1 : 0;
}

int parseLidState(const std::string& text) {
    const auto colon = text.find("state:");
    if (colon == std::string::npos) return -1;
    std::istringstream rest(text.substr(colon + 6));
    std::string word;
    rest >> word;
    if (word == "open") return 1;
    if (word == "closed") return 0;
    return -1;
}

void setPowerSource(std::function<PowerState()> source) {
    {
        std::lock_guard lock(sourceMutex);
        injectedSource = std::move(source);
    }
    poll();
}

PowerState currentPowerState() {
    startPowerWatch();
    return {displayState.load(), lidState.load()};
}

} // namespace vdisplay

bool noUsableScreen() {
    const vdisplay::PowerState state = vdisplay::currentPowerState();
    return state.display <= 0 || state.lid == 0;
}

std::string describePowerState() {
    const vdisplay::PowerState state = vdisplay::currentPowerState();
    return std::string("display ") + vdisplay::displayText(state.display) + ", lid " +
           vdisplay::lidText(state.lid);
}
