// Bench, not a test: what the engine costs the host.
//   1. Track::sendFrame per 1080p access unit (wall time of the call, connected to Chromium).
//   2. CPU time of this process per second of 720p30 streaming to Chromium, with the pictures
//      encoded beforehand, so the figure is the engine's (packetisation, SRTP, ICE, RTCP).
// Run inside the namespace: tests/e2e/netns-run <build>/tests/rtc/webrtc_bench
#include "webrtc_harness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Measures what sending prepared video to a browser costs, as time per call and as CPU use of this
// process. All pictures are encoded before the viewer connects, which keeps encoding out of both
// figures. A session is then opened, the pictures are sent at a steady pace, and the collected
// call times are reduced to a median, a 95th percentile and a maximum. CPU time adds user and
// system time over all threads, so work on the engine's own threads is counted.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::vector<std::vector<uint8_t>> encodeAll(int width, int height, int frames, int kbps) {
    harness::TestEncoder encoder(width, height, 30, kbps);
    std::vector<std::vector<uint8_t>> out;
    for (int n = 0; n < frames; ++n) {
        // With 300 frames, key frames are asked for at 0 and 150.
        auto au = encoder.encode(n, n % 150 == 0);
        // The encoder may return nothing for a picture, so the result can be shorter than the
        // number of frames asked for.
        if (!au.empty()) out.push_back(std::move(au));
    }
    return out;
}

// Holds both ends of one viewer session. Members are destroyed in reverse order, so this reference
// to the link goes before the host socket.
struct Session {
    std::unique_ptr<harness::HostSocket> host;
    std::shared_ptr<harness::ViewerLink> link;
    int page = -1;
};

Session connect(e2e::Rig& rig, const std::string& id) {
    Session s;
    s.host = std::make_unique<harness::HostSocket>(rig, id);
    const auto t0 = Clock::now();
    s.page = rig.openPage("id=" + id + "&password=pw&autojoin=1&ping=0");
    s.link = s.host->acceptViewer({});
    // Taken once the viewer is accepted, which splits connecting into signalling before this point
    // and transport setup after it.
    const auto answered = Clock::now();
    if (!e2e::waitUntil([&] { return s.link->track->isOpen(); }, 15s))
        throw std::runtime_error("the track did not open");
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("connect: answer applied %.0f ms after the page opened, track open %.0f ms later\n",
                ms(answered - t0), ms(Clock::now() - answered));
    return s;
}

// Sends the pictures at 30 per second, with a key frame when the viewer asks; returns the wall
// time of each sendFrame call in microseconds.
std::vector<double> stream(harness::ViewerLink& link, const std::vector<std::vector<uint8_t>>& frames,
                           const std::vector<uint8_t>& keyFrame) {
    std::vector<double> costs;
    auto next = Clock::now();
    const auto start = next;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // The deadline advances from the previous deadline and not from now, so a slow send does
        // not lower the rate. After a delay, sleep_until returns at once until the schedule is
        // caught up; 300 frames take about 10 s.
        next += std::chrono::microseconds(33333);
        std::this_thread::sleep_until(next);
        // exchange reads and clears the request in one step, so one arriving meanwhile is kept for
        // the next frame. The key frame takes the place of frames[i], so the number of sends stays
        // the same.
        const auto& au = link.keyWanted.exchange(false) ? keyFrame : frames[i];
        const double at = std::chrono::duration<double>(Clock::now() - start).count();
        const auto t0 = Clock::now();
        link.track->sendFrame(au, at);
        costs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return costs;
}

// The costs are taken by value because sorting would otherwise reorder the caller's list. At least
// one is needed.
void printCosts(const char* what, std::vector<double> costs, double bytes) {
    std::sort(costs.begin(), costs.end());
    auto at = [&](double q) {
        // For 300 costs, 0.95 gives index 285; the clamp matters only for a q near 1, which would
        // point past the end.
        return costs[std::min(costs.size() - 1, std::size_t(q * double(costs.size())))];
    };
    std::printf("%s: %zu frames, mean size %.0f bytes; sendFrame median %.1f us, p95 %.1f us, max %.1f us\n",
                what, costs.size(), bytes / double(costs.size()), at(0.5), at(0.95), costs.back());
}

} // namespace

int main() {
    if (!std::getenv("TOVREX_IN_NETNS")) {
        std::fprintf(stderr, "run inside tests/e2e/netns-run\n");
        return 1;
    }
    try {
        rtc::initEngine();
        e2e::Rig rig(true);

        {
            auto frames = encodeAll(1920, 1080, 300, 8000);
            double bytes = 0;
            for (auto& f : frames)
                bytes += double(f.size());
            auto s = connect(rig, "100200301");
            // Sent outside stream, so the cost of the first call is not among the samples.
            s.link->track->sendFrame(frames[0], 0.0); // warm-up
            auto costs = stream(*s.link, frames, frames[0]);
            printCosts("1080p", costs, bytes);
            const auto stats = rig.stats(s.page);
            std::printf("1080p: Chromium decoded %lld frames\n",
                        (long long)stats.value("rtcFramesDecoded", 0));
            s.link->pc->close();
        }
        {
            auto frames = encodeAll(1280, 720, 300, 2500);
            auto s = connect(rig, "100200302");
            // Read after encoding and connecting, so only the streaming below falls between the
            // two readings.
            const double cpu0 = cpuSeconds();
            const auto t0 = Clock::now();
            auto costs = stream(*s.link, frames, frames[0]);
            const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            const double cpu = cpuSeconds() - cpu0;
            double bytes = 0;
            for (auto& f : frames)
                bytes += double(f.size());
            printCosts("720p30", costs, bytes);
            // As an example, 0.5 s of CPU over 10 s of streaming prints as 50 ms per second, or 5
            // % of one core.
            std::printf("720p30: %.1f s streamed, %.0f kbit/s, process CPU %.1f ms per second (%.2f %% of "
                        "one core)\n",
                        wall, bytes * 8 / wall / 1000, cpu / wall * 1000, cpu / wall * 100);
            const auto stats = rig.stats(s.page);
            std::printf("720p30: Chromium decoded %lld frames, lost %lld packets, sent %lld NACKs\n",
                        (long long)stats.value("rtcFramesDecoded", 0),
                        (long long)stats.value("rtcPacketsLost", 0),
                        (long long)stats.value("rtcNackSent", 0));
            // The statistics were fetched before this, so the timing covers the close call alone.
            const auto t1 = Clock::now();
            s.link->pc->close();
            std::printf("close: %.1f ms\n",
                        std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
