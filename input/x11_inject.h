// What stands in for SendInput on this platform: XTest on the session's display ($DISPLAY).
// Every function is called on the injector's one thread; none takes a lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace xinject {

struct Area {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// The primary monitor and the whole virtual screen (the root window); false without a display.
bool screenMetrics(Area& primary, Area& virtualScreen);

// One mouse record as SendInput takes it: MOUSEEVENTF_* flags, absolute coordinates normalised to
// 0..65535 over the virtual screen, wheel data in multiples of 120.
void mouse(uint32_t flags, int32_t dx, int32_t dy, int32_t data);
// One key by Windows virtual-key code.
void key(uint16_t vk, bool down);
// Waits for the time given; false when the work under way is to stop at once.
using Pause = std::function<bool(std::chrono::milliseconds)>;
// Typed text: a line feed presses Enter, a carriage return is skipped. Every wait goes through pause,
// and the typing ends where pause says to stop.
void text(const std::u32string& text, const Pause& pause);

// Gives back spare keycodes that typed text borrowed and nobody holds, once unused for idle.
// True while some stay borrowed.
bool restoreIdleMappings(std::chrono::milliseconds idle);
// True while a keycode is borrowed (the caller then schedules restoreIdleMappings).
bool hasBorrowedKeycodes();

} // namespace xinject
