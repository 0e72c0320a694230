// The server's text messages on the signalling socket.
#include "app/console.h"
#include "app/json.h"
#include "app/log.h"
#include "input/input.h"
#include "platform/platform.h"
#include "session/session.h"
#include "signal/signal.h"
#include "ui/ui.h"
#include "video/video.h"

#include <stdexcept>

using nlohmann::json;

namespace {

const std::string bannerRule = "  " + std::string(46, '=');
const std::string bannerThinRule = "  " + std::string(46, '-');

void onRegistered(const json& message, const Options& options) {
    bool enrolled = readBool(message, "enrolled");
    std::string page = httpBaseUrl(options.server);
    logLine("");
    logLine(bannerRule);
    if (enrolled) {
        logLine("   已上線：" + options.name);
        logLine("   在 " + page + " 登入帳號後，從電腦清單點選即可連線");
        logLine(bannerThinRule);
        logLine("   臨時分享給別人：ID " + options.id +
                (options.windowed ? "" : "   密碼 " + options.password));
    } else {
        logLine("   ID:       " + options.id);
        if (!options.windowed) logLine("   密碼:     " + options.password);
        logLine("   控制頁:   " + page);
    }
    logLine(bannerRule);
    logLine("   關閉這個視窗即停止被遠端連線");
    logLine("");
    setAdhocCredentials(options.id, options.password);
    setConsoleTitle("tovrex - " + (enrolled ? options.name : "ID " + options.id) + " (已上線)");
}

void onFatalError(const std::shared_ptr<rtc::WebSocket>& socket, const Options& options) {
    logLine("");
    if (options.token.empty()) {
        logLine("[!] ID " + options.id + " 屬於帳號中已註冊的電腦，不能當作臨時 ID 使用。");
        logLine("    請換一個 --id，或不指定 --id 讓程式自動產生。");
    } else {
        logLine("[!] 這台電腦已不在帳號的電腦清單中（可能在網頁上被移除了）。");
        logLine("    請重新執行 tovrex.exe --setup 把它再加入帳號。");
    }
    fatalStop.exchange(true);
    socket->close();
}

void onAnswer(const json& message) {
    std::string from = readString(message, "from");
    std::string sdp = readString(message, "sdp");
    switch (applyViewerAnswer(from, sdp)) {
    case AnswerResult::applied:
        logLine("[signal] answer received");
        break;
    case AnswerResult::refused:
        logLine("[signal] answer ignored: the WebRTC engine refused its SDP");
        break;
    case AnswerResult::notCurrent:
        break;
    }
}

std::mutex deliveryHookMutex;
std::function<void(const std::string&)> deliveryHook;

void runDeliveryHook(const std::string& type) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(deliveryHookMutex);
        hook = deliveryHook;
    }
    if (hook) hook(type);
}

void dispatch(const json& message, const std::shared_ptr<rtc::WebSocket>& socket, const Options& options) {
    std::string type = readString(message, "type");
    if (type == "registered") {
        onRegistered(message, options);
    } else if (type == "error") {
        std::string code = readString(message, "code");
        if (code == "device-removed" || code == "device-auth")
            onFatalError(socket, options);
        else
            logLine("[signal] server error: " + logSafe(readString(message, "message")));
    } else if (type == "join") {
        handleJoin(message, socket, options);
    } else if (type == "answer") {
        onAnswer(message);
    } else if (type == "input" || type == "relay-ctl") {
        std::string from = readString(message, "from");
        std::string op = type == "relay-ctl" ? readString(message, "op") : std::string();
        auto session = sessionOfViewer(from);
        if (!session) return;
        runDeliveryHook(type);
        if (type == "input") {
            auto data = message.find("data");
            if (data != message.end()) handleInputMessage(session->endedFlag(), *data);
        } else if (op == "keyframe" && !session->hasEnded()) {
            requestKeyFrame();
        }
    } else if (type == "vmsg") {
        std::string from = readString(message, "from");
        auto session = sessionOfViewer(from);
        if (!session) return;
        runDeliveryHook(type);
        auto data = message.find("data");
        if (data != message.end() && data->is_object()) onViewerMessage(session, *data);
    } else if (type == "leave") {
        const std::string from = readString(message, "from");
        withdrawConsentOf(from);
        closeSessionOf(from);
    }
}

} // namespace

void setViewerDeliveryHookForTests(std::function<void(const std::string& type)> hook) {
    std::lock_guard lock(deliveryHookMutex);
    deliveryHook = std::move(hook);
}

void onSignalMessage(const std::string& text, const std::shared_ptr<rtc::WebSocket>& socket,
                     const Options& options) {
    json message = parseOutsideJson(text);
    if (message.is_discarded() || !message.is_object() || !socket) return;
    try {
        dispatch(message, socket, options);
    } catch (const BadField&) {
        // Dropped whole at the key at fault; the connection stays open.
    } catch (const std::exception& e) {
        logLine(std::string("[signal] message dropped: ") + e.what());
    }
}
