#include "e2e/main_road_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

bool runCommand(const std::vector<std::string>& argv) {
    ChildProcess child;
    if (!child.start(argv, false)) return false;
    for (int i = 0; i < 500 && child.running(); ++i)
        std::this_thread::sleep_for(10ms);
    return !child.running();
}

std::string field(const std::string& log, const std::string& label) {
    std::istringstream in(log);
    std::string line, value;
    while (std::getline(in, line))
        if (line.rfind(label, 0) == 0) value = line.substr(label.size());
    return value;
}

} // namespace

MainRoad::~MainRoad() {
    host.stop();
    rig.reset();
    display.stop();
    if (!workDir.empty()) {
        std::remove(hostLogPath.c_str());
        rmdir(workDir.c_str());
    }
}

bool MainRoad::start(std::string& error, bool recorderClock) {
    char pattern[] = "/tmp/tovrex-main-road-XXXXXX";
    if (!mkdtemp(pattern)) {
        error = "mkdtemp failed";
        return false;
    }
    workDir = pattern;
    hostLogPath = workDir + "/host.log";

    if (!display.start(screenWidth, screenHeight, recorderClock)) {
        error = "Xvfb or the recorder did not start";
        return false;
    }
    const std::string mm = "/170x" + std::to_string(screenHeight) + "/130";
    if (!runCommand(
            {"xrandr", "--setmonitor", "left", std::to_string(monitorWidth) + mm + "+0+0", "screen"}) ||
        !runCommand({"xrandr", "--setmonitor", "right",
                     std::to_string(monitorWidth) + mm + "+" + std::to_string(monitorWidth) + "+0",
                     "none"})) {
        error = "xrandr --setmonitor failed";
        return false;
    }

    try {
        rig = std::make_unique<e2e::Rig>(true);
    } catch (const std::exception& e) {
        error = std::string("rig: ") + e.what();
        return false;
    }

    const char* binary = std::getenv("TOVREX_BINARY");
    if (!binary) {
        error = "TOVREX_BINARY not set";
        return false;
    }
    setenv("TOVREX_STUN_HOST", "127.0.0.1", 1);
    if (!host.startToFile({binary, "--adhoc", "--server", rig->hostUrl()}, hostLogPath)) {
        error = "cannot start the host";
        return false;
    }
    // The registration banner names the ID and the password.
    bool registered = e2e::waitUntil(
        [&] {
            std::string log = hostLog();
            id = field(log, "   ID:       ");
            password = field(log, "   密碼:     ");
            return (!id.empty() && !password.empty()) || !host.running();
        },
        20s);
    if (!registered || id.empty() || password.empty()) {
        error = "the host did not register:\n" + hostLog();
        return false;
    }
    try {
        page = rig->openPage("id=" + id + "&password=" + password + "&autojoin=1&ping=500");
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

json MainRoad::stats() {
    return rig->stats(page);
}

json MainRoad::eval(const std::string& js) {
    return rig->eval(page, js);
}

bool MainRoad::waitForStats(const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout,
                            json* last) {
    json seen;
    bool ok = e2e::waitUntil(
        [&] {
            seen = stats();
            return seen.is_object() && pred(seen);
        },
        timeout);
    if (last) *last = seen;
    return ok;
}

std::string MainRoad::hostLog() const {
    std::ifstream in(hostLogPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

std::string onScreen(const std::string& body) {
    return "(() => { const s = document.getElementById('screen'); const r = s.getBoundingClientRect(); " +
           body + " return true; })()";
}

} // namespace

std::string jsMouse(const std::string& type, double fx, double fy, int button) {
    return onScreen("s.dispatchEvent(new MouseEvent('" + type +
                    "', {bubbles: true, cancelable: true, button: " + std::to_string(button) +
                    ", clientX: r.left + " + std::to_string(fx) + " * r.width, clientY: r.top + " +
                    std::to_string(fy) + " * r.height}));");
}

std::string jsKey(const std::string& type, int keyCode) {
    return onScreen("s.dispatchEvent(new KeyboardEvent('" + type +
                    "', {bubbles: true, cancelable: true, keyCode: " + std::to_string(keyCode) + "}));");
}

std::string jsWheel(double deltaY) {
    return onScreen("s.dispatchEvent(new WheelEvent('wheel', {bubbles: true, cancelable: true, deltaY: " +
                    std::to_string(deltaY) + ", clientX: r.left + 10, clientY: r.top + 10}));");
}

std::string jsPaste(const std::string& text) {
    return onScreen("const d = new DataTransfer(); d.setData('text', " + json(text).dump() +
                    "); s.dispatchEvent(new ClipboardEvent('paste', {bubbles: true, cancelable: true, "
                    "clipboardData: d}));");
}
