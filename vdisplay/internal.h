// The virtual display's parts below its entry points: the power state, the device layer over XRandR
// and the driver installation. Tests reach them here.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class XConnection;

namespace vdisplay {

// Power state: display −1 unknown, 0 off, 1 on, 2 dimmed; lid −1 unknown, 0 closed, 1 open.
struct PowerState {
    int display = -1;
    int lid = -1;
};
// The console's state: DPMS on $DISPLAY (a server without DPMS counts as on) and the first ACPI lid
// state file under $TOVREX_ROOT/proc/acpi/button/lid/.
PowerState readPowerState();
// Display state from DPMS: whether it is enabled and its power level (DPMSModeOn ... DPMSModeOff).
int displayStateOfDpms(bool enabled, unsigned level);
// Lid from one state file's text ("state:      open"); −1 when it says neither.
int parseLidState(const std::string& text);
// Replaces where the power watch reads from (null: the console again) and applies it at once.
void setPowerSource(std::function<PowerState()> source);
PowerState currentPowerState();

// Control requests, as the driver takes them: 32 input bytes, the request's data at their start.
constexpr uint32_t addRequest = 0x22E004;
constexpr uint32_t updateRequest = 0x22A00C;
constexpr uint32_t removeRequest = 0x22A008;
using RequestInput = std::array<uint8_t, 32>;
RequestInput requestInput(const uint8_t* data, std::size_t size);
// The index as a 16-bit big-endian number.
RequestInput removeInput(uint32_t index);
uint32_t indexOfRemoveInput(const RequestInput& input);

// Our monitors are named this prefix and their index.
constexpr const char* monitorPrefix = "TOVREX-VD-";
std::string monitorName(uint32_t index);

// The console's display where it can take virtual monitors (XRandR 1.5), else empty.
std::string findDevicePath();
// Replaces that look-up (null: the real one again).
void setDeviceFinder(std::function<std::string()> finder);

// Virtual monitors on one X display: adding grows the screen to the right and gives the monitor a lit
// CRTC there (so that the pointer reaches it); removing takes that back and gives the screen its old
// size when the size is still ours. Monitors of hosts that have gone are undone before an add.
class Device {
public:
    virtual ~Device() = default;
    // 0 or a Windows error code. outIndex gets add's index.
    virtual unsigned long control(uint32_t code, const RequestInput& input, uint32_t* outIndex) = 0;
};
// None with a Windows error code when the display cannot be opened there.
std::unique_ptr<Device> openDevice(const std::string& path, unsigned long& error);

// Undoes the monitors of ours whose host has gone (no owner of the selection named like the
// monitor) on $DISPLAY: the monitor, its mode, its output's CRTC and the screen's size. How many.
int removeStaleMonitors();
// A monitor of ours whose host is alive.
bool isLiveMonitor(XConnection& x, const std::string& name);

// Where the driver installer comes from and how long its steps may take.
struct InstallSettings {
    std::string url;    // https only
    std::string sha256; // 64 lower-case hexadecimal characters
    std::size_t sizeCap = 8 * 1024 * 1024;
    std::chrono::milliseconds installerTimeout{120000};
    int lookups = 40;
    std::chrono::milliseconds lookupInterval{500};
};
// The build's settings until replaced.
InstallSettings& installSettings();
// Downloads, checks and runs the installer; on failure the text for the viewer.
bool installDriver(std::string& error);
constexpr const char* installerName = "parsec-vdd-0.41.0.0.exe";

} // namespace vdisplay
