#include "input/input.h"

#include "app/json.h"
#include "app/log.h"
#include "input/x11_inject.h"
#include "platform/platform.h"
#include "platform/timer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>

using nlohmann::json;

namespace {

constexpr uint32_t mouseMoveAbsolute = 0xC001; // MOVE | VIRTUALDESK | ABSOLUTE
constexpr uint32_t leftDown = 0x02, leftUp = 0x04, rightDown = 0x08, rightUp = 0x10;
constexpr uint32_t middleDown = 0x20, middleUp = 0x40, wheel = 0x800, horizontalWheel = 0x1000;
constexpr std::size_t maxTextBytes = 2000;
constexpr auto restoreAfter = std::chrono::milliseconds(750);
constexpr auto releaseWait = std::chrono::seconds(2);

struct InputRect {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// Guards inputRect and the held keys and buttons; held only for one event at a time, never while
// text is typed.
std::mutex inputMutex;
InputRect inputRect;
std::set<uint16_t> heldKeys;
// The buttons as they act (0 left, 1 middle, 2 right), so the record stays at three entries
// whatever numbers the viewer sends.
std::set<int32_t> heldButtons;

std::atomic<bool> dryInput{false};

// One first-in-first-out injector fed by both roads: the delivering threads only queue, so a long
// text blocks neither them nor the session's release, and every event keeps its place after it.
struct Job {
    enum Kind { message, release, restoreKeymap } kind = message;
    json body;
    InputOwner owner;
};

struct Injector {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> queue;
    bool started = false;
    uint64_t releasesAsked = 0, releasesDone = 0; // the typing under way stops while they differ
    // Injector thread only. The flag, not the timer's pending(), says whether a restore is on its way:
    // the timer's call is still finishing when the injector runs the job it queued.
    Timer keymapRestore;
    bool restoreScheduled = false;
};

// Never destroyed: the injector thread runs until the process ends.
Injector& injector() {
    static Injector* i = new Injector;
    return *i;
}

void runJob(Job& job);

[[noreturn]] void injectorThread() {
    Injector& in = injector();
    for (;;) {
        Job job;
        {
            std::unique_lock lock(in.mutex);
            in.wake.wait(lock, [&] { return !in.queue.empty(); });
            job = std::move(in.queue.front());
            in.queue.pop_front();
        }
        runJob(job);
        if (job.kind == Job::release) {
            std::lock_guard lock(in.mutex);
            in.releasesDone += 1;
            in.wake.notify_all();
        }
    }
}

// With the injector's mutex held.
void enqueueLocked(Injector& in, Job job) {
    if (!in.started) {
        std::thread(injectorThread).detach();
        in.started = true;
    }
    in.queue.push_back(std::move(job));
    in.wake.notify_all();
}

void enqueue(Job job) {
    Injector& in = injector();
    std::lock_guard lock(in.mutex);
    enqueueLocked(in, std::move(job));
}

// The pause between batches of typed text: false at once when a release asks the typing to stop.
bool typingPause(std::chrono::milliseconds time) {
    Injector& in = injector();
    std::unique_lock lock(in.mutex);
    return !in.wake.wait_for(lock, time, [&] { return in.releasesAsked != in.releasesDone; });
}

void logInput(const std::string& text) {
    logLine("[input] " + text);
}

// Gives borrowed keycodes back once typing has paused, on the injector thread like every X request.
void scheduleKeymapRestore() {
    Injector& in = injector();
    if (in.restoreScheduled || !xinject::hasBorrowedKeycodes()) return;
    in.restoreScheduled = true;
    in.keymapRestore = runAfter(restoreAfter, [] { enqueue({Job::restoreKeymap, {}, nullptr}); });
}

void sendKey(uint16_t vk, bool down) {
    if (dryInput.load()) {
        logInput(std::string(down ? "key down " : "key up ") + std::to_string(vk));
        return;
    }
    xinject::key(vk, down);
}

void sendMouse(uint32_t flags, int32_t dx, int32_t dy, int32_t data) {
    if (dryInput.load()) {
        char line[96];
        std::snprintf(line, sizeof line, "mouse flags=0x%x x=%d y=%d data=%d", flags, dx, dy, data);
        logInput(line);
        return;
    }
    xinject::mouse(flags, dx, dy, data);
}

void typeText(const std::string& s) {
    const std::u32string text = utf8ToCodePoints(s);
    std::size_t units = 0;
    for (char32_t cp : text)
        units += cp >= 0x10000 ? 2 : 1;
    if (units == 0) return;
    if (dryInput.load()) {
        // The viewer's text goes into one log line: its line breaks and other controls are escaped.
        logInput("text \"" + logSafe(s) + "\" (" + std::to_string(units) + " UTF-16 units)");
        return;
    }
    xinject::text(text, typingPause);
}

void moveTo(double x, double y) {
    x = std::clamp(x, 0.0, 1.0);
    y = std::clamp(y, 0.0, 1.0);
    xinject::Area primary, screen;
    bool haveScreen = xinject::screenMetrics(primary, screen);
    InputRect area = inputRect;
    if (area.right - area.left <= 0 || area.bottom - area.top <= 0)
        area = {primary.left, primary.top, primary.right, primary.bottom};
    if (!haveScreen) screen = {area.left, area.top, area.right, area.bottom};
    double px = (static_cast<double>(area.right) - area.left - 1) * x + area.left;
    double py = (static_cast<double>(area.bottom) - area.top - 1) * y + area.top;
    double vw = std::max(2, screen.right - screen.left), vh = std::max(2, screen.bottom - screen.top);
    double dx = (px - screen.left) * 65535.0 / (vw - 1) + 0.5;
    double dy = (py - screen.top) * 65535.0 / (vh - 1) + 0.5;
    // An input rectangle reaching past the screen must not overflow the conversion; without a display
    // (a dry run) the formula gives negative values, which no absolute move has.
    const double low = haveScreen ? -65536.0 : 0.0, high = haveScreen ? 131071.0 : 65535.0;
    dx = std::clamp(dx, low, high);
    dy = std::clamp(dy, low, high);
    sendMouse(mouseMoveAbsolute, static_cast<int32_t>(dx), static_cast<int32_t>(dy), 0);
}

int32_t buttonAsActed(int32_t b) {
    return b == 1 || b == 2 ? b : 0;
}

uint32_t buttonFlag(int32_t b, bool down) {
    switch (buttonAsActed(b)) {
    case 1:
        return down ? middleDown : middleUp;
    case 2:
        return down ? rightDown : rightUp;
    default:
        return down ? leftDown : leftUp;
    }
}

// Reads every key the kind uses before anything is sent, so a bad key drops the message whole.
void dispatch(const std::string& t, const json& message) {
    if (t == "txt") {
        const std::string s = readString(message, "s");
        if (s.empty() || s.size() > maxTextBytes) return;
        typeText(s); // without inputMutex: it may take seconds
        return;
    }
    std::lock_guard lock(inputMutex);
    if (t == "mm") {
        const double x = readNumberOrBool(message, "x"), y = readNumberOrBool(message, "y");
        moveTo(x, y);
    } else if (t == "md" || t == "mu") {
        const int32_t b = readInt32(message, "b");
        bool down = t == "md";
        sendMouse(buttonFlag(b, down), 0, 0, 0);
        if (down)
            heldButtons.insert(buttonAsActed(b));
        else
            heldButtons.erase(buttonAsActed(b));
    } else if (t == "wh") {
        const int32_t dy = readInt32(message, "dy"), dx = readInt32(message, "dx");
        if (dy != 0) sendMouse(wheel, 0, 0, dy > 0 ? -120 : 120);
        if (dx != 0) sendMouse(horizontalWheel, 0, 0, dx > 0 ? 120 : -120);
    } else if (t == "kd" || t == "ku") {
        const int32_t k = readInt32(message, "k");
        if (k < 1 || k > 254) return;
        bool down = t == "kd";
        sendKey(static_cast<uint16_t>(k), down);
        if (down)
            heldKeys.insert(static_cast<uint16_t>(k));
        else
            heldKeys.erase(static_cast<uint16_t>(k));
    }
}

void releaseHeld() {
    std::lock_guard lock(inputMutex);
    for (uint16_t k : heldKeys)
        sendKey(k, false);
    for (int32_t b : heldButtons)
        sendMouse(buttonFlag(b, false), 0, 0, 0);
    heldKeys.clear();
    heldButtons.clear();
}

void runJob(Job& job) {
    try {
        switch (job.kind) {
        case Job::message:
            // Its session ended after it was queued: the release of that session has run or is
            // queued behind it, so injecting it now would leave a key or button down.
            if (job.owner && job.owner->load(std::memory_order_acquire)) return;
            // The thread that injects follows the desktop that currently receives input.
            followInputDesktop();
            dispatch(job.body["t"].get<std::string>(), job.body);
            break;
        case Job::release:
            releaseHeld();
            break;
        case Job::restoreKeymap:
            injector().restoreScheduled = false;
            xinject::restoreIdleMappings(restoreAfter);
            break;
        }
    } catch (const BadField&) {
        // A key of the wrong type (or an integer outside 32 bits): nothing of the message is sent.
    } catch (const std::exception& e) {
        logInput(std::string(job.kind == Job::release ? "release failed: " : "message dropped: ") + e.what());
    }
    // Outside inputMutex: the timer facility has a lock of its own.
    if (!dryInput.load()) scheduleKeymapRestore();
}

} // namespace

void handleInputMessage(const InputOwner& owner, const json& message) {
    try {
        if (!message.is_object()) return;
        auto t = message.find("t");
        if (t == message.end() || !t->is_string()) return;
        if (owner && owner->load(std::memory_order_acquire)) return;
        enqueue({Job::message, message, owner});
    } catch (const std::exception& e) {
        logInput(std::string("message dropped: ") + e.what());
    }
}

void handleInputMessage(const InputOwner& owner, const std::string& text) {
    json message = parseOutsideJson(text);
    if (message.is_discarded()) return;
    handleInputMessage(owner, message);
}

void onInputChannelMessage(const InputOwner& owner, const rtc::Message& message) {
    if (const auto* text = std::get_if<std::string>(&message)) handleInputMessage(owner, *text);
}

void handleInputMessage(const json& message) {
    handleInputMessage(nullptr, message);
}

void handleInputMessage(const std::string& text) {
    handleInputMessage(nullptr, text);
}

void handleInputMessage(const char* text) {
    if (text) handleInputMessage(nullptr, std::string(text));
}

void onInputChannelMessage(const rtc::Message& message) {
    onInputChannelMessage(nullptr, message);
}

void releaseHeldInput() {
    try {
        Injector& in = injector();
        std::unique_lock lock(in.mutex);
        // Text not yet begun is dropped; the text being typed stops at its next pause.
        std::erase_if(in.queue,
                      [](const Job& job) { return job.kind == Job::message && job.body["t"] == "txt"; });
        const uint64_t ticket = ++in.releasesAsked;
        enqueueLocked(in, {Job::release, {}, nullptr});
        // Bounded, so that an X server that stopped answering cannot hold up the end of a session.
        if (!in.wake.wait_for(lock, releaseWait, [&] { return in.releasesDone >= ticket; }))
            logInput("the release of held input is still waiting for the injector");
    } catch (const std::exception& e) {
        logInput(std::string("release failed: ") + e.what());
    }
}

void setDryInput(bool dry) {
    dryInput.store(dry);
}

void setInputRect(int left, int top, int width, int height) {
    int64_t right = static_cast<int64_t>(left) + width, bottom = static_cast<int64_t>(top) + height;
    std::lock_guard lock(inputMutex);
    if (width <= 0 || height <= 0 || right > std::numeric_limits<int>::max() ||
        bottom > std::numeric_limits<int>::max()) {
        inputRect = {};
        return;
    }
    inputRect = {left, top, static_cast<int>(right), static_cast<int>(bottom)};
}
