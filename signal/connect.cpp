// The connect loop: one signalling socket at a time, registered on open, retried after a loss.
#include "app/console.h"
#include "app/json.h"
#include "app/log.h"
#include "platform/platform.h"
#include "session/session.h"
#include "signal/signal.h"
#include "tools/chat/chat.h"
#include "ui/ui.h"
#include "video/video.h"

#include <cstdio>
#include <future>
#include <mutex>
#include <sys/random.h>
#include <thread>

std::atomic<bool> fatalStop{false};
std::atomic<bool> consentPending{false};

namespace {

std::mutex timingsMutex;
SignalTimings timings;

constexpr std::size_t probeReplyLimit = 65536;

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The probe and root export run once per process, on the first configuration that needs them.
const std::string& rootCertificateFile(const Options& options) {
    static std::once_flag once;
    static std::string path;
    std::call_once(once, [&] { path = checkHttpsThroughWindows(options); });
    return path;
}

void registerAsHost(const std::weak_ptr<rtc::WebSocket>& weak, const Options& options) {
    auto socket = weak.lock();
    if (!socket) return;
    logLine("[signal] connected to " + options.server);
    nlohmann::json message = {{"type", "register"}, {"role", "host"}, {"id", options.id}};
    if (!options.token.empty()) message["token"] = options.token;
    if (auto text = dumpCompact(message)) socket->send(std::move(*text));
}

void onSignalSocketMessage(const std::weak_ptr<rtc::WebSocket>& weak, const Options& options,
                           const rtc::Message& message) {
    auto socket = weak.lock();
    if (!socket) return;
    if (auto* text = std::get_if<std::string>(&message))
        onSignalMessage(*text, socket, options);
    else
        handleViewerBinary(std::get<rtc::Binary>(message));
}

// Sleeps until the deadline, which saturates at the clock's maximum.
void sleepFor(std::chrono::milliseconds delay) {
    auto now = std::chrono::steady_clock::now();
    auto deadline = delay >= std::chrono::steady_clock::time_point::max() - now
                        ? std::chrono::steady_clock::time_point::max()
                        : now + delay;
    std::this_thread::sleep_until(deadline);
}

} // namespace

void setSignalTimings(const SignalTimings& value) {
    std::lock_guard lock(timingsMutex);
    timings = value;
}

SignalTimings signalTimings() {
    std::lock_guard lock(timingsMutex);
    return timings;
}

std::string randomDigits(int n) {
    std::string digits;
    // The largest multiple of 10 that fits 32 bits: draws at or above it would favour low digits.
    constexpr uint32_t limit = 4294967290u;
    while (static_cast<int>(digits.size()) < n) {
        uint32_t value = 0;
        if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) continue;
        if (value >= limit) continue;
        digits.push_back(static_cast<char>('0' + value % 10));
    }
    if (!digits.empty() && digits[0] == '0') digits[0] = '1';
    return digits;
}

std::string checkHttpsThroughWindows(const Options& options) {
    // Asked for a "wss://" server only, so this is the server's own https:// address.
    std::string url = httpBaseUrl(options.server) + "/api/app-version";
    std::vector<uint8_t> body;
    std::string error;
    if (!httpGet(url, body, probeReplyLimit, error))
        logLine("[signal] HTTPS check through Windows failed: " + error);
    const ExportedCertificates roots = exportRootCertificates();
    logLine("[signal] " + std::to_string(roots.count) + " trusted root certificates exported for TLS");
    return roots.path;
}

rtc::WebSocketConfiguration makeWebSocketConfig(const Options& options) {
    rtc::WebSocketConfiguration config;
    config.disableTlsVerification = options.insecure;
    if (!options.insecure && startsWith(options.server, "wss://")) {
        const std::string& path = rootCertificateFile(options);
        if (!path.empty())
            config.caCertificatePemFile = path;
        else
            logLine("[signal] warning: could not export Windows root certificates");
    }
    config.pingInterval = std::chrono::milliseconds(20000);
    config.maxMessageSize = 16777216;
    return config;
}

int runHost(Options& options) {
    if (options.server.empty()) {
        std::fputs("請用 --server 指定伺服器。\n", stdout);
        std::fflush(stdout);
        return 1;
    }
    if (options.id.empty()) options.id = randomDigits(9);
    if (options.password.empty()) options.password = randomDigits(6);
    if (options.name.empty()) options.name = computerName();

    setConsoleTitle("tovrex - 連線中...");
    setEndSessionHandler([](const std::shared_ptr<Session>& session) { endSessionFromHost(session); });
    setChatSettingsScope(options.settingsScope);
    std::thread stream([copy = options] { guarded("[video]", [&] { streamThread(copy); }); });

    const Options* shared = &options;
    if (hostRunning.load()) {
        while (!fatalStop.load()) {
            auto socket = std::make_shared<rtc::WebSocket>(makeWebSocketConfig(options));
            auto closed = std::make_shared<std::promise<void>>();
            auto once = std::make_shared<std::once_flag>();
            std::future<void> roundOver = closed->get_future();
            std::weak_ptr<rtc::WebSocket> weak = socket;

            socket->onOpen([weak, shared] { guarded("[signal]", [&] { registerAsHost(weak, *shared); }); });
            socket->onMessage([weak, shared](rtc::Message message) {
                guarded("[signal]", [&] { onSignalSocketMessage(weak, *shared, message); });
            });
            socket->onError(
                [](std::string error) { guarded("[signal]", [&] { logLine("[signal] error: " + error); }); });
            socket->onClosed([closed, once] {
                guarded("[signal]", [&] { std::call_once(*once, [&] { closed->set_value(); }); });
            });

            logLine("[signal] connecting to " + options.server + " ...");
            socket->open(options.server);
            roundOver.wait();

            closeSession();
            if (fatalStop.load()) break;

            setConsoleTitle("tovrex - 連線中斷，重新連線...");
            setGuiStatus("與伺服器的連線中斷，3 秒後重新連線…");
            logLine("[signal] disconnected, retrying in 3 s");
            sleepFor(signalTimings().retryDelay);
            socket.reset();
            if (!hostRunning.load()) break;
        }
    }

    hostRunning.exchange(false);
    stream.join();
    if (fatalStop.load()) waitForEnter();
    return fatalStop.load() ? 1 : 0;
}
