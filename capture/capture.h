#pragma once

#include "app/options.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// The viewer's choice of monitor (-1 = the whole virtual screen): the grabber is rebuilt for it and the
// next picture is a key frame.
void selectMonitor(int index);
int selectedMonitorIndex();
// The viewer draws the cursor itself (local) or wants it in the picture; its shape is sent again.
void setCursorLocal(bool local);
bool cursorIsLocal();
// A session ended: the cursor goes back into the picture, and a screen that stays black may ask for a
// virtual display again.
void resetViewerCaptureSettings();

// The capture thread's side of those settings.
bool takeCaptureRebuildRequest();
// The monitors changed under the capture (a virtual display came): the grabber is built again.
void requestCaptureRebuild();
bool takeCursorSettingChange();
// The capture thread's own move to another monitor: it rebuilds by itself; the next picture is whole.
void moveCaptureTo(int index);
bool virtualDisplayRequestPending();
void setVirtualDisplayRequested();

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};

struct MonitorInfo {
    Rect rect;
    bool primary = false;
    std::string deviceName;
};

// Primary first, then by ascending left edge; freshly enumerated at each call.
std::vector<MonitorInfo> listMonitors();
// One monitor by index, or the whole virtual screen for -1 or an index out of range.
Rect monitorRect(int index);

// The cursor-shape message, or null when there is nothing to send.
nlohmann::json makeCursorShapeMessage(bool force);
// The capture thread's rounds that make no cursor-shape message read its cursor events all the same.
void idleCursorShapeReporter();

// What one grab gave.
enum class GrabStatus {
    ok,        // a new picture
    unchanged, // the same picture as the previous call left
    error,     // no picture this time (lastError() says why); the grabber may serve the next call
    rebuild,   // this grabber cannot go on (failure() says why): build a new one
};

// One grabber over a rectangle of the virtual screen. The bitmap is width x height pixels, 4 bytes each
// (blue, green, red, unused), top row first, rows of width x 4 bytes, whatever the screen's own pixel
// format (any TrueColor visual). Used by one thread at a time.
class ScreenCapture {
public:
    // Throws std::runtime_error "empty capture area" when the even-rounded size is 0 or less.
    explicit ScreenCapture(const Rect& area);
    virtual ~ScreenCapture();
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // Grabs one picture into pixels.
    virtual GrabStatus capture() = 0;
    // In a round that grabs nothing: reads what the server queues for the grabber's connection.
    virtual void idle() {}
    int lastError() const { return errorCode; }
    const std::string& failure() const { return failureText; }
    virtual const char* name() const = 0;

    Rect rect;
    int width = 0;
    int height = 0;
    // Always points at the current bitmap; a grabber may move it between calls.
    uint8_t* pixels = nullptr;
    bool drawCursor = true;

protected:
    GrabStatus fail(std::string why) {
        failureText = std::move(why);
        return GrabStatus::rebuild;
    }
    int errorCode = 0;
    std::string failureText;
    std::vector<uint8_t> bitmap;
};

// XGetImage grabber ("X11"); also the drawing surface of the test pattern, which opens no display.
class GdiCapture : public ScreenCapture {
public:
    explicit GdiCapture(const Rect& area);
    ~GdiCapture() override;
    GrabStatus capture() override;
    void idle() override;
    const char* name() const override { return "X11"; }

private:
    struct State;
    std::unique_ptr<State> state; // the X connection, opened at the first grab
    std::vector<uint8_t> previousPicture;
};

// MIT-SHM grabber ("X11 SHM"); throws when MIT-SHM cannot serve this rectangle or the screen's format.
std::unique_ptr<ScreenCapture> makeShmCapture(const Rect& area);
// The MIT-SHM grabber when it can serve the rectangle, else the XGetImage one. "TOVREX_CAPTURE" = "gdi"
// (any case) forces XGetImage. Throws only when the XGetImage grabber cannot be built either.
std::unique_ptr<ScreenCapture> createScreenCapture(const Rect& area);
// Picture n of the moving test pattern, drawn into the surface's bitmap.
void drawTestPattern(ScreenCapture& surface, int64_t n);

// The newest captured picture, handed from the capture thread to the stream thread.
struct CapturedPicture {
    std::vector<uint8_t> pixels; // width x height pixels of 4 bytes, rows of stride bytes
    int width = 0;
    int height = 0;
    int stride = 0;
    uint64_t sequence = 0; // 0 = no picture yet
};
// The grabber's bitmap becomes the newest picture when it changed (or none was handed over yet); the grab
// time counts for the statistics either way.
void publishPicture(const ScreenCapture& grabber, bool changed, double captureMs);
// Waits up to limit until a picture newer than picture.sequence is there or wake(newest sequence) holds
// (asked under the slot's lock: keep it quick), then swaps a newer picture into picture; the buffer given
// back is reused for the next grab. Returns the newest sequence.
uint64_t takeNewestPicture(CapturedPicture& picture, std::chrono::milliseconds limit,
                           const std::function<bool(uint64_t newest)>& wake);
// The sequence of the newest picture (0 = none yet).
uint64_t newestPictureSequence();
// The mean grab time since the last call, in ms (0 without grabs).
double takeMeanCaptureMs();
// No picture at all (between test cases).
void clearFrameSlot();

// Thread body, started and joined by the stream thread; returns once hostRunning clears.
void captureThread(const Options* options);
