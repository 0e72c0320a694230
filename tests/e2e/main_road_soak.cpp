// Soak of the main road (not a test; run by hand inside tests/e2e/netns-run): 100 join/leave cycles
// of the rig's Chromium viewer, each until WebRTC video decodes, then 20 drops of the signalling
// connection with a viewer on. Prints the host's resident memory, threads and open descriptors at
// the start, after the cycles and after the drops. Goal: under 5 MiB more memory after the cycles,
// the same threads and descriptors as at the start.
//   tests/e2e/netns-run build/tests/e2e/main_road_soak [cycles] [drops]
#include "e2e/main_road_fixture.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct Sample {
    long rssKiB = 0;
    int threads = 0;
    int descriptors = 0;
};

Sample sampleOf(int pid) {
    Sample s;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
    }
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++s.descriptors;
        closedir(dir);
    }
    return s;
}

// Threads and descriptors of a closed session go away shortly after its log line: wait until the
// counts have held still for two seconds (at most 20 s).
Sample settled(int pid) {
    Sample last = sampleOf(pid);
    auto stillSince = std::chrono::steady_clock::now();
    const auto end = stillSince + 20s;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(200ms);
        Sample now = sampleOf(pid);
        if (now.threads != last.threads || now.descriptors != last.descriptors)
            stillSince = std::chrono::steady_clock::now();
        last = now;
        if (std::chrono::steady_clock::now() - stillSince >= 2s) break;
    }
    return last;
}

void print(const char* when, const Sample& s) {
    std::printf("%-28s RSS %8.1f MiB  threads %3d  descriptors %3d\n", when, double(s.rssKiB) / 1024.0,
                s.threads, s.descriptors);
    std::fflush(stdout);
}

int countLines(const std::string& log, const std::string& start) {
    std::istringstream in(log);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.rfind(start, 0) == 0) ++n;
    return n;
}

class Soak {
public:
    explicit Soak(MainRoad& road) : road(road) {}

    // Joins the page and waits for decoded WebRTC video.
    bool join() {
        road.eval(
            "(() => { const s = tovrexStats; s.pcState = ''; s.rtcFramesDecoded = 0; return true; })()");
        road.eval("tovrexJoin(" + json(road.id).dump() + ", " + json(road.password).dump() + ")");
        json last;
        if (road.waitForStats(
                [](const json& s) {
                    return s.value("pcState", "") == "connected" && s.value("rtcFramesDecoded", 0) > 0;
                },
                30s, &last))
            return true;
        std::fprintf(stderr, "no video after the join: %s\n", last.dump().c_str());
        return false;
    }

    // Waits for the host's n-th "[session] closed" line.
    bool closedSessions(int n) {
        return e2e::waitUntil([&] { return countLines(road.hostLog(), "[session] closed") >= n; }, 20s);
    }

    bool leave() {
        road.eval("tovrexLeave()");
        return closedSessions(++sessions);
    }

    // The server drops the host's connection with the viewer on; the host closes the session,
    // reconnects after its retry delay and registers again.
    bool drop() {
        const int connects = countLines(road.hostLog(), "[signal] connected to");
        road.rig->post("/control/drop-host");
        if (!closedSessions(++sessions)) return false;
        return e2e::waitUntil(
            [&] {
                auto state = road.rig->get("/control/state");
                return countLines(road.hostLog(), "[signal] connected to") > connects &&
                       state["host"].is_object();
            },
            30s);
    }

private:
    MainRoad& road;
    int sessions = 0;
};

} // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 100;
    const int drops = argc > 2 ? std::atoi(argv[2]) : 20;
    if (!std::getenv("TOVREX_BINARY")) setenv("TOVREX_BINARY", TOVREX_DEFAULT_BINARY, 1);
    MainRoad road;
    std::string error;
    if (!road.start(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    Soak soak(road);
    const int pid = road.host.pid();
    // The page joined on its own; one whole cycle first, so that one-time set-up is not counted.
    json last;
    if (!road.waitForStats([](const json& s) { return s.value("rtcFramesDecoded", 0) > 0; }, 30s, &last) ||
        !soak.leave()) {
        std::fprintf(stderr, "the first session did not run: %s\n%s\n", last.dump().c_str(),
                     road.hostLog().c_str());
        return 2;
    }
    const Sample start = settled(pid);
    print("start", start);

    for (int i = 1; i <= cycles; ++i) {
        if (!soak.join() || !soak.leave()) {
            std::fprintf(stderr, "cycle %d failed\n%s\n", i, road.hostLog().c_str());
            return 2;
        }
        if (i % 10 == 0) print(("after " + std::to_string(i) + " cycles").c_str(), sampleOf(pid));
    }
    const Sample afterCycles = settled(pid);
    print("after the cycles (settled)", afterCycles);

    for (int i = 1; i <= drops; ++i) {
        if (!soak.join() || !soak.drop()) {
            std::fprintf(stderr, "drop %d failed\n%s\n", i, road.hostLog().c_str());
            return 2;
        }
    }
    const Sample end = settled(pid);
    print("after the drops (settled)", end);

    const double growthMiB = double(afterCycles.rssKiB - start.rssKiB) / 1024.0;
    const bool met = growthMiB < 5.0 && afterCycles.threads == start.threads &&
                     afterCycles.descriptors == start.descriptors && end.threads == start.threads &&
                     end.descriptors == start.descriptors;
    std::printf("RSS growth over %d cycles: %.1f MiB; goal %s\n", cycles, growthMiB, met ? "met" : "NOT met");
    return met ? 0 : 1;
}
