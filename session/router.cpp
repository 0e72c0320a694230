// The viewer-message router: every "vmsg" of the current viewer that is not input.
#include "app/json.h"
#include "app/log.h"
#include "capture/capture.h"
#include "service/service.h"
#include "session/session.h"
#include "tools/chat/chat.h"
#include "tools/files/files.h"
#include "tools/terminal/terminal.h"
#include "vdisplay/vdisplay.h"
#include "video/video.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>

using nlohmann::json;

namespace {

// A monitor index, cut toward zero; anything outside -1..count-1 (however large) gives 0.
int readMonitorIndex(const json& message, int count) {
    const double value = std::trunc(readNumber(message, "i"));
    return value >= -1 && value < count ? static_cast<int>(value) : 0;
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

void onMonitor(const Session& session, const json& message) {
    const int index = readMonitorIndex(message, static_cast<int>(listMonitors().size()));
    // A late message of a session that has ended moves nothing of the next one.
    if (session.hasEnded()) return;
    selectMonitor(index);
    logLine(std::string("[monitor] switched to ") +
            (index == -1 ? "all monitors" : "monitor " + std::to_string(index + 1)));
    sendMonitorList(session);
}

void onPing(const Session& session, const json& message) {
    const StreamStats stats = streamStatsSnapshot();
    json reply = {{"t", "pong"},
                  {"ts", readNumber(message, "ts")},
                  {"fps", stats.fps},
                  {"kbps", stats.kbps},
                  {"cap", stats.captureMs},
                  {"conv", stats.convertMs},
                  {"enc", stats.encodeMs},
                  {"w", stats.width},
                  {"h", stats.height},
                  {"encoder", stats.encoder},
                  {"capture", stats.grabber},
                  {"drops", stats.dropped},
                  {"target", targetBitrateKbps()}};
    sendToViewerOf(session, reply);
}

void onCursor(const Session& session, const json& message) {
    const bool local = readBool(message, "local");
    if (!session.hasEnded()) setCursorLocal(local);
}

void onSas(const Session& session) {
    if (session.hasEnded()) return;
    if (requestSas()) {
        logLine("[input] Ctrl+Alt+Del requested");
        return;
    }
    sendToViewerOf(session, {{"t", "notice"},
                  {"text", "Ctrl+Alt+Del 需要把對方電腦的 tovrex 安裝成服務（以系統管理員執行 tovrex.exe "
                           "--install-service）"}});
}

void route(const std::shared_ptr<Session>& session, const json& message) {
    const std::string t = readString(message, "t");
    if (t == "hello") {
        sendMonitorList(*session);
        sendChatHistory(*session);
    } else if (t == "mon") {
        onMonitor(*session, message);
    } else if (t == "rtc-ok" || t == "rtc-bad") {
        answerDirectTest(session, t == "rtc-ok");
    } else if (t == "ping") {
        onPing(*session, message);
    } else if (t == "cursor") {
        onCursor(*session, message);
    } else if (t == "sas") {
        onSas(*session);
    } else if (t.size() >= 4 && startsWith(t, "chat")) {
        handleChatMessage(*session, message);
    } else if (t.size() >= 4 && startsWith(t, "file")) {
        handleFileMessage(session, message);
    } else if (t.size() >= 5 && startsWith(t, "term-")) {
        handleTerminalMessage(session, message);
    }
}

} // namespace

void onViewerMessage(const json& message) {
    if (auto session = currentSession()) onViewerMessage(session, message);
}

void onViewerMessage(const std::shared_ptr<Session>& session, const json& message) {
    if (!session || !message.is_object()) return;
    // The tools' handlers stop at a bad key; whatever they throw ends here, and the next message is
    // handled as usual.
    try {
        route(session, message);
    } catch (const BadField&) {
        // A key of the wrong type: the message is ignored whole.
    } catch (const std::exception& e) {
        logLine(std::string("[session] viewer message dropped: ") + e.what());
    } catch (...) {
        logLine("[session] viewer message dropped");
    }
}

void sendMonitorList(const Session& session) {
    json list = json::array();
    std::vector<MonitorInfo> monitors = listMonitors();
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const MonitorInfo& m = monitors[i];
        list.push_back({{"i", static_cast<int>(i)},
                        {"w", m.rect.right - m.rect.left},
                        {"h", m.rect.bottom - m.rect.top},
                        {"primary", m.primary},
                        {"virtual", isVirtualDisplayDevice(m.deviceName)}});
    }
    sendToViewerOf(session, {{"t", "monitors"}, {"list", list}, {"cur", selectedMonitorIndex()}});
}
