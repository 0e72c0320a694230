// Who may see and control this computer: password or account owner, then the consent box.
#include "app/json.h"
#include "app/log.h"
#include "session/session.h"
#include "signal/signal.h"
#include "signal/throttle.h"
#include "tools/chat/chat.h"
#include "ui/ui.h"

#include <mutex>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <thread>

using nlohmann::json;

namespace {

std::mutex throttleMutex;
PasswordThrottle throttle;

// The one question being asked, and whether its viewer has left since.
struct PendingConsent {
    std::string viewerId;
    std::shared_ptr<std::atomic<bool>> withdrawn;
};
std::mutex pendingMutex;
PendingConsent pending;

void sendReply(const std::shared_ptr<rtc::WebSocket>& socket, const json& message) {
    if (!socket) return;
    if (auto text = dumpCompact(message)) socket->send(std::move(*text));
}

void reject(const std::shared_ptr<rtc::WebSocket>& socket, const std::string& viewer, const char* reason) {
    sendReply(socket, {{"type", "reject"}, {"to", viewer}, {"reason", reason}});
}

enum class PasswordCheck { Accepted, Wrong, LockedOut };

// The throttle decides first, so a locked-out host answers right and wrong passwords alike.
PasswordCheck checkPassword(const std::string& given, const std::string& expected) {
    auto now = PasswordThrottle::Clock::now();
    std::lock_guard lock(throttleMutex);
    if (!throttle.allowed(now)) return PasswordCheck::LockedOut;
    if (constantTimeEquals(given, expected)) return PasswordCheck::Accepted;
    throttle.recordFailure(now);
    return PasswordCheck::Wrong;
}

std::string consentQuestion(const std::string& user) {
    std::string who = user.empty() ? "有人輸入了這台電腦的 ID 與密碼" : "帳號「" + user + "」";
    return who + "，想要從遠端看到並操作這台電腦。\n\n要允許嗎？（30 秒內沒有回答會自動拒絕）";
}

void promptForConsent(const JoinRequest& job, const std::shared_ptr<std::atomic<bool>>& withdrawn) {
    SignalTimings timings = signalTimings();
    int answer = -1;
    try {
        answer = timings.askConsent ? timings.askConsent(consentQuestion(job.user), timings.consentSeconds)
                                    : askConsoleUser(consentQuestion(job.user), timings.consentSeconds);
    } catch (...) {
        answer = -1;
    }
    {
        std::lock_guard lock(pendingMutex);
        pending = {};
    }
    consentPending.exchange(false);
    if (answer == 1) {
        if (withdrawn->load()) {
            logLine("[signal] viewer " + logSafe(job.viewerId) + ": allowed, but the viewer has left");
            return;
        }
        // A yes after the join's connection closed would serve nobody until the next join.
        if (!job.socket || !job.socket->isOpen()) {
            logLine("[signal] viewer " + logSafe(job.viewerId) + ": allowed, but the connection is gone");
            return;
        }
        acceptViewer(job);
        return;
    }
    logLine("[signal] viewer " + logSafe(job.viewerId) + (answer == 0 ? ": denied" : ": no answer"));
    reject(job.socket, job.viewerId, answer == 0 ? "denied" : "timeout");
}

} // namespace

bool constantTimeEquals(const std::string& a, const std::string& b) {
    unsigned char hashA[SHA256_DIGEST_LENGTH];
    unsigned char hashB[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), hashA);
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), hashB);
    return CRYPTO_memcmp(hashA, hashB, sizeof hashA) == 0;
}

void handleJoin(const json& message, const std::shared_ptr<rtc::WebSocket>& socket, const Options& options) {
    std::string viewer = readString(message, "from");
    bool owner = !options.token.empty() && readBool(message, "authorized");
    if (owner) {
        std::string user = readString(message, "user", "owner");
        logLine("[signal] " + logSafe(user) + " connected from the device list");
    } else {
        std::string password = readString(message, "password");
        PasswordCheck check = checkPassword(password, options.password);
        if (check != PasswordCheck::Accepted) {
            logLine("[signal] viewer " + logSafe(viewer) + " rejected: wrong password" +
                    (check == PasswordCheck::LockedOut ? " (too many wrong passwords, paused for a minute)"
                                                       : ""));
            reject(socket, viewer, "wrong password");
            return;
        }
    }

    JoinRequest request;
    request.viewerId = viewer;
    request.socket = socket;
    request.forceRelay = options.wsRelay || readBool(message, "forceRelay");
    request.user = owner ? readString(message, "user") : std::string();
    if (auto ice = message.find("iceServers"); ice != message.end()) request.iceServers = *ice;
    request.options = options;

    if (!options.ask) {
        acceptViewer(request);
        return;
    }
    if (consentPending.exchange(true)) {
        reject(socket, viewer, "busy");
        return;
    }
    auto withdrawn = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(pendingMutex);
        pending = {viewer, withdrawn};
    }
    sendReply(socket, {{"type", "waiting"}, {"to", viewer}});
    logLine("[signal] viewer " + logSafe(viewer) + ": asking the person at this PC");
    try {
        std::thread([job = std::move(request), withdrawn] {
            guarded("[signal]", [&] { promptForConsent(job, withdrawn); });
        }).detach();
    } catch (...) {
        {
            std::lock_guard lock(pendingMutex);
            pending = {};
        }
        consentPending.exchange(false);
        throw;
    }
}

void withdrawConsentOf(const std::string& viewerId) {
    std::lock_guard lock(pendingMutex);
    if (pending.withdrawn && pending.viewerId == viewerId) pending.withdrawn->store(true);
}

void acceptViewer(const JoinRequest& request) {
    logLine("[signal] viewer " + logSafe(request.viewerId) + " joined, " +
            (request.forceRelay ? "using WebSocket relay" : "creating offer"));
    if (currentSession()) closeSession();
    openChat(request.user);
    attachChatToSession(startSession(request.viewerId, request.socket, request.iceServers, request.options,
                                     request.forceRelay, request.user));
    setGuiStatus(request.user.empty() ? std::string("對方已連線，正在控制這台電腦")
                                      : "「" + request.user + "」已連線，正在控制這台電腦");
}
