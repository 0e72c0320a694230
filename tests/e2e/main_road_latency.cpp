// Latency of the main road, measured through the real pieces (not a test; run by hand inside
// tests/e2e/netns-run):
//   screen: a change on the Xvfb screen -> that picture presented by Chromium's video element;
//   input:  an input message sent by the page -> the X event read by the recorder (data channel and
//           server road).
// Both clocks are this machine's wall clock. Prints the median and spread of 20 runs each.
#include "e2e/main_road_fixture.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int runs = 20;

double nowMs() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

void report(const char* what, std::vector<double> ms) {
    if (ms.empty()) {
        std::printf("%-34s no samples\n", what);
        return;
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
        return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1) + 0.5)];
    };
    std::printf("%-34s median %6.1f ms  min %6.1f  p90 %6.1f  max %6.1f  (n=%zu)\n", what, at(0.5),
                ms.front(), at(0.9), ms.back(), ms.size());
}

// Records, for every presented frame whose centre changes colour class, the wall-clock time.
const char* probeJs = R"JS((() => {
  const v = document.getElementById('video');
  const c = document.createElement('canvas');
  c.width = 16; c.height = 16;
  const g = c.getContext('2d', { willReadFrequently: true });
  window.latencyMarks = [];
  let last = '';
  const onFrame = (now, meta) => {
    g.drawImage(v, v.videoWidth / 2 - 8, v.videoHeight / 2 - 8, 16, 16, 0, 0, 16, 16);
    const p = g.getImageData(8, 8, 1, 1).data;
    const colour = p[0] > 128 && p[2] < 100 ? 'red' : p[2] > 128 && p[0] < 100 ? 'blue' : 'other';
    if (colour !== last) {
      last = colour;
      window.latencyMarks.push({ colour, t: performance.timeOrigin + (meta.presentationTime || now) });
    }
    v.requestVideoFrameCallback(onFrame);
  };
  v.requestVideoFrameCallback(onFrame);
  return true;
})())JS";

double recorderTime(const std::string& line) {
    auto at = line.rfind(" t=");
    return at == std::string::npos ? 0 : std::stod(line.substr(at + 3)) / 1000.0;
}

} // namespace

int main() {
    if (!std::getenv("TOVREX_BINARY")) setenv("TOVREX_BINARY", TOVREX_DEFAULT_BINARY, 1);
    MainRoad road;
    std::string error;
    if (!road.start(error, true)) {
        std::fprintf(stderr, "latency: %s\n", error.c_str());
        return 1;
    }
    json s;
    if (!road.waitForStats(
            [](const json& s) { return s.value("rtcOkSent", false) && s.value("dcState", "") == "open"; },
            30s, &s)) {
        std::fprintf(stderr, "latency: no direct video: %s\n%s\n", s.dump().c_str(), road.hostLog().c_str());
        return 1;
    }
    std::this_thread::sleep_for(1s);

    // Screen change -> presented in Chromium.
    Display* x = XOpenDisplay(nullptr);
    if (!x) return 1;
    road.eval(probeJs);
    std::vector<double> screen;
    for (int i = 0; i < runs; ++i) {
        const bool red = i % 2 == 0;
        XSetWindowBackground(x, road.display.window(), red ? 0xFF0000 : 0x0000FF);
        XClearWindow(x, road.display.window());
        XSync(x, False);
        const double t0 = nowMs();
        const std::string colour = red ? "red" : "blue";
        double seen = 0;
        e2e::waitUntil(
            [&] {
                json marks = road.eval("window.latencyMarks");
                if (marks.contains("result")) marks = marks["result"];
                if (!marks.is_array()) return false;
                for (const json& m : marks)
                    if (m.value("colour", "") == colour && m.value("t", 0.0) > t0 - 1)
                        seen = m.value("t", 0.0);
                return seen > 0;
            },
            3s);
        if (seen > 0) screen.push_back(seen - t0);
        std::this_thread::sleep_for(300ms);
    }
    XCloseDisplay(x);

    // Input message -> X event, on both roads.
    std::vector<double> channel, server;
    for (int i = 0; i < 2 * runs; ++i) {
        const bool viaChannel = i % 2 == 0;
        const double fx = 0.1 + 0.02 * i;
        json sent = road.eval("(() => { const t = performance.timeOrigin + performance.now(); "
                              "window.tovrexSendInput({t: 'mm', x: " +
                              std::to_string(fx) + ", y: 0.5}, '" + (viaChannel ? "dc" : "ws") +
                              "'); return t; })()");
        if (sent.is_object() && sent.contains("result")) sent = sent["result"];
        std::string line;
        if (!sent.is_number() ||
            !road.display.waitFor([](const std::string& l) { return l.rfind("motion", 0) == 0; }, line,
                                  nullptr, 3s))
            continue;
        (viaChannel ? channel : server).push_back(recorderTime(line) - sent.get<double>());
        // Let the rest of this move's events drain.
        while (road.display.nextEvent(line, 50ms)) {
        }
    }

    std::printf("main road latency (%d runs each)\n", runs);
    report("screen change -> Chromium frame", screen);
    report("input (data channel) -> X event", channel);
    report("input (server road) -> X event", server);
    return 0;
}
