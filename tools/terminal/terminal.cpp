#include "tools/terminal/terminal.h"

#include "app/json.h"
#include "app/log.h"
#include "app/settings.h"
#include "platform/platform.h"
#include "session/session.h"
#include "tools/chat/chat.h"
#include "tools/terminal/term.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <random>
#include <system_error>
#include <thread>

namespace {

std::mutex terminalMutex;
TermPtr currentTerm;
std::mutex auditMutex;
std::atomic<int64_t> minuteMs{60000};
std::mutex hookMutex;
std::function<void(const std::shared_ptr<Session>&)> startHook;
std::atomic<bool> readerStartFails{false};

constexpr std::size_t longestCommand = 65536;

TermPtr currentTerminal() {
    std::lock_guard lock(terminalMutex);
    return currentTerm;
}

// The open terminal when it is this session's; another session's (one that has ended and is closing)
// is not there for it.
TermPtr terminalOf(const std::shared_ptr<Session>& session) {
    TermPtr term = currentTerminal();
    return term && term->owner.lock() == session ? term : nullptr;
}

SettingsScope terminalScope() {
    return isLocalSystem() ? SettingsScope::Machine : SettingsScope::User;
}

void sendTerminalError(const Session& session, const std::string& message, int64_t seq) {
    nlohmann::json reply{{"t", "term-error"}, {"message", message}};
    if (seq >= 0) reply["seq"] = seq;
    sendToViewerOf(session, reply);
}

std::string freshNonce() {
    std::random_device source;
    static const char digits[] = "0123456789abcdef";
    std::string nonce;
    for (int i = 0; i < 8; ++i) {
        const unsigned draw = source() & 0xFF;
        nonce += digits[draw >> 4];
        nonce += digits[draw & 0xF];
    }
    return nonce;
}

// Runs the reader; a thread that cannot start closes the terminal as a shell that ended would.
void startReader(const TermPtr& term) {
    try {
        if (readerStartFails)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread([term] { guarded("[term]", [&] { terminalReaderThread(term); }); }).detach();
    } catch (const std::system_error& e) {
        logTerminalEvent(std::string("reader thread did not start: ") + e.what());
        closeTerminal(term, "exited", true);
        closeTerminalHandles(*term);
    }
}

void openTerminal(const std::shared_ptr<Session>& session, bool admin) {
    const std::string account = session->user;
    if (account.empty()) {
        sendTerminalError(*session, "遠端終端機只限帳號擁有者使用（臨時 ID + 密碼的連線不能使用）", -1);
        return;
    }
    Settings settings;
    loadSettings(settings, terminalScope());
    if (!settings.allowTerminal) {
        writeTerminalAudit(account, "refused", "terminal disabled on this PC");
        sendTerminalError(
            *session,
            "這台電腦已關閉遠端終端機（在這台電腦以系統管理員執行 tovrex.exe --enable-terminal 可再開啟）",
            -1);
        return;
    }
    if (admin && !settings.allowTerminalAdmin) {
        writeTerminalAudit(account, "refused", "administrator terminal disabled on this PC");
        sendTerminalError(*session,
                          "這台電腦不允許以系統管理員開啟終端機（在這台電腦以系統管理員執行 tovrex.exe "
                          "--enable-terminal-admin 可開啟）",
                          -1);
        return;
    }
    // A terminal of an ended session is on its way out; it is closed here should its closer not have
    // run yet.
    if (auto open = currentTerminal(); open && open->owner.lock() != session)
        closeTerminal(open, "session", false);
    if (auto open = currentTerminal(); open && open->admin != admin) closeTerminal(open, "switch", false);
    {
        std::lock_guard lock(terminalMutex);
        if (currentTerm && currentTerm->owner.lock() == session) {
            std::string cwd;
            {
                std::lock_guard termLock(currentTerm->mutex);
                cwd = currentTerm->cwd;
            }
            sendToViewerOf(*session, {{"t", "term-opened"},
                                      {"user", ""},
                                      {"cwd", cwd},
                                      {"idle", currentTerm->idleMinutes},
                                      {"shell", "bash"},
                                      {"again", true}});
            return;
        }
    }
    auto term = std::make_shared<Term>();
    term->owner = session;
    term->account = account;
    term->admin = admin;
    term->nonce = freshNonce();
    term->idleMinutes = settings.terminalIdleMinutes;
    term->lastActivityMs = steadyNowMs();
    const std::string error = startShell(*term);
    if (!error.empty()) {
        logTerminalEvent("open failed: " + error);
        writeTerminalAudit(account, "open-failed", (admin ? "admin: " : "normal: ") + error);
        sendTerminalError(*session, error, -1);
        return;
    }
    {
        std::lock_guard lock(hookMutex);
        if (startHook) startHook(session);
    }
    logTerminalEvent("opened by " + logSafe(account) + (admin ? " (administrator)" : ""));
    addChatSystemNote("「" + account + "」開啟了遠端終端機（PowerShell，" +
                      (admin ? "系統管理員權限" : "一般使用者權限") + "）");
    {
        std::lock_guard lock(terminalMutex);
        currentTerm = term;
    }
    // Runs at once when the session has ended during the start: the terminal never serves anyone.
    std::weak_ptr<Term> weak = term;
    session->onEnd([weak] {
        if (auto open = weak.lock()) closeTerminal(open, "session", false);
    });
    startReader(term);
}

void runTerminalCommand(const std::shared_ptr<Session>& session, const nlohmann::json& message) {
    int64_t seq = -1;
    if (const auto found = message.find("seq"); found != message.end() && found->is_number_integer())
        seq = integerIn(*found, 0, INT64_MAX).value_or(-1);
    const std::string cmd = stringOr(message, "cmd");
    if (seq < 0) return sendTerminalError(*session, "缺少指令序號", -1);
    if (cmd.empty() || cmd.size() > longestCommand)
        return sendTerminalError(*session, "指令是空的或太長", seq);
    const TermPtr term = terminalOf(session);
    if (!term) return sendTerminalError(*session, "終端機尚未開啟", seq);
    int64_t idle = -1;
    if (!term->runningSeq.compare_exchange_strong(idle, seq))
        return sendTerminalError(*session, "上一個指令還在執行", seq);
    term->runStartNs = std::chrono::steady_clock::now().time_since_epoch().count();
    term->lastActivityMs = steadyNowMs();
    writeTerminalAudit(term->account, "run", "seq=" + std::to_string(seq) + "\t" + cmd);
    logTerminalEvent("run #" + std::to_string(seq) + ": " + logSafe(cmd.substr(0, 200)));
    const std::string line = commandLine(seq, cmd);
    std::lock_guard lock(term->mutex);
    bool written = false;
    if (!term->closed && term->commandPipe >= 0) {
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = write(term->commandPipe, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        written = done == line.size();
    }
    if (!written) {
        term->runningSeq = -1;
        sendTerminalError(*session, "無法把指令送給 PowerShell", seq);
    }
}

void killTerminal(const std::shared_ptr<Session>& session) {
    const TermPtr term = terminalOf(session);
    if (!term) return;
    const int64_t seq = term->runningSeq;
    closeTerminal(term, "killed", false);
    if (seq >= 0) {
        std::string cwd;
        {
            std::lock_guard lock(term->mutex);
            cwd = term->cwd;
        }
        sendToViewerOf(
            *session,
            {{"t", "term-done"}, {"seq", seq}, {"exit", -1}, {"cwd", cwd}, {"ms", 0}, {"killed", true}});
    }
    sendToViewerOf(*session, {{"t", "term-closed"}, {"reason", "killed"}});
}

// The account name comes from the server: escaped so that it cannot end its field or the line.
std::string escapeAccount(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

std::string escapeForLog(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\r') continue;
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string terminalLogPath() {
    const std::string settings = settingsPath(terminalScope());
    const std::size_t slash = settings.rfind('/');
    return slash == std::string::npos ? "./terminal.log" : settings.substr(0, slash) + "/terminal.log";
}

int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t terminalMinuteMs() {
    return minuteMs;
}

void setTerminalMinute(std::chrono::milliseconds minute) {
    minuteMs = minute.count();
}

void setTerminalStartHook(std::function<void(const std::shared_ptr<Session>& session)> hook) {
    std::lock_guard lock(hookMutex);
    startHook = std::move(hook);
}

void setTerminalReaderStartFails(bool fails) {
    readerStartFails = fails;
}

bool sendToOwner(const Term& term, const nlohmann::json& message) {
    const auto owner = term.owner.lock();
    return owner && sendToViewerOf(*owner, message);
}

std::size_t ownerBacklog(const Term& term) {
    const auto owner = term.owner.lock();
    return owner ? bufferedAmountOf(*owner) : 0;
}

void closeTerminalHandles(Term& term) {
    std::lock_guard lock(term.mutex);
    if (term.child) term.child->kill();
    term.child.reset();
    for (int* fd : {&term.commandPipe, &term.outputPipe})
        if (*fd >= 0) close(std::exchange(*fd, -1));
}

void logTerminalEvent(const std::string& text) {
    logLine("[term] " + text);
}

void writeTerminalAudit(const std::string& account, const std::string& event, const std::string& detail) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line = std::string(stamp) + "\taccount=" + escapeAccount(account) + "\t" + event;
    if (!detail.empty()) line += "\t" + escapeForLog(detail);
    line += "\r\n";
    std::lock_guard lock(auditMutex);
    const int fd =
        open(terminalLogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!write(fd, line.data(), line.size());
    close(fd);
}

void closeTerminal(const TermPtr& term, const std::string& reason, bool notify) {
    {
        std::lock_guard lock(terminalMutex);
        if (currentTerm == term) currentTerm.reset();
    }
    if (term->closed.exchange(true)) return;
    {
        std::lock_guard lock(term->mutex);
        if (term->child) term->child->kill();
    }
    logTerminalEvent("closed (" + reason + ")");
    writeTerminalAudit(term->account, "close", reason);
    addChatSystemNote("遠端終端機已關閉");
    if (notify) sendToOwner(*term, {{"t", "term-closed"}, {"reason", reason}});
}

void handleTerminalMessage(const std::shared_ptr<Session>& session, const nlohmann::json& message) {
    if (!session || session->hasEnded()) return;
    const std::string type = readString(message, "t");
    if (type == "term-open") {
        openTerminal(session, readBool(message, "admin"));
    } else if (type == "term-run") {
        runTerminalCommand(session, message);
    } else if (type == "term-kill") {
        killTerminal(session);
    } else if (type == "term-close") {
        if (const TermPtr term = terminalOf(session)) closeTerminal(term, "closed", true);
    }
}

void handleTerminalMessage(const nlohmann::json& message) {
    handleTerminalMessage(currentSession(), message);
}

void closeTerminalForSession() {
    if (const TermPtr term = currentTerminal()) closeTerminal(term, "session", false);
}
