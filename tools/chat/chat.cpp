// The chat between the viewer and the person at the computer: the viewer's messages and their
// replies, the stored history in chat.json, and the lines the chat window shows.
#include "tools/chat/chat.h"

#include "app/json.h"
#include "app/log.h"
#include "platform/platform.h"
#include "session/session.h"
#include "tools/chat/window_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

namespace {

constexpr std::size_t maxRecords = 500;
constexpr std::size_t recordsSent = 300;
constexpr std::size_t recordsShownAtStart = 20;
constexpr std::size_t maxTextBytes = 2000;
// Far above what the host writes itself (500 records of 2000 bytes, every byte escaped).
constexpr off_t maxHistoryFile = 8 * 1024 * 1024;

std::mutex chatHistoryMutex;
std::vector<ChatRecord> chatHistory;
bool chatHistoryLoaded = false;
std::atomic<SettingsScope> chatScope{SettingsScope::User};
std::atomic<bool> chatSessionActive{false};
// The viewer session the chat window speaks for, and what ends it; under chatSessionMutex.
std::mutex chatSessionMutex;
std::weak_ptr<Session> chatSession;
EndSessionHandler endSessionHandler;

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::u16string localTimeText(int64_t ms, const char* format) {
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    char text[32] = {};
    if (!localtime_r(&seconds, &local) || std::strftime(text, sizeof text, format, &local) == 0) return {};
    return utf8ToUtf16(text);
}

std::u16string timeOfDayText() {
    return localTimeText(nowMs(), "%H:%M");
}
std::u16string formatHistoryTime(int64_t ms) {
    return localTimeText(ms, "%m/%d %H:%M");
}

void addChatNotice(const std::u16string& text, bool flash) {
    addChatLine(0, {}, text, flash);
}

// Only a regular file of a sane size, never through a link and never waiting on a FIFO.
bool readHistoryFile(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) logLine("[chat] chat history not readable: " + logSafe(path));
        return false;
    }
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= maxHistoryFile;
    if (ok) {
        text.resize(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        text.resize(done);
    } else {
        logLine("[chat] chat history is not a regular file of a sane size: " + logSafe(path));
    }
    ::close(fd);
    return ok;
}

// Caller holds chatHistoryMutex. Once per process, also when it fails.
void loadChatHistory() {
    if (chatHistoryLoaded) return;
    chatHistoryLoaded = true;
    std::string text;
    if (!readHistoryFile(chatHistoryPath(), text)) return;
    const nlohmann::json doc = parseOutsideJson(text);
    if (!doc.is_array()) {
        logLine("[chat] chat history is not a JSON array; starting empty");
        return;
    }
    for (const nlohmann::json& item : doc) {
        if (!item.is_object()) continue;
        ChatRecord record{stringOr(item, "f"), stringOr(item, "w"), stringOr(item, "t"), 0};
        if (auto ts = item.find("ts"); ts != item.end())
            record.ts = integerIn(*ts, INT64_MIN, INT64_MAX).value_or(0);
        chatHistory.push_back(std::move(record));
    }
}

nlohmann::json recordJson(const ChatRecord& record) {
    return {{"f", record.f}, {"w", record.w}, {"t", record.t}, {"ts", record.ts}};
}

// Caller holds chatHistoryMutex. A failed write keeps the old file and the history in memory.
void saveChatHistory() {
    nlohmann::json doc = nlohmann::json::array();
    for (const ChatRecord& record : chatHistory)
        doc.push_back(recordJson(record));
    const std::optional<std::string> text = dumpCompact(doc);
    const std::string path = chatHistoryPath();
    if (!text || !writeFileAtomically(path, *text, 0600))
        logLine("[chat] could not write the chat history: " + logSafe(path));
}

void appendChatHistory(const std::string& f, const std::string& w, const std::string& t) {
    std::lock_guard lock(chatHistoryMutex);
    loadChatHistory();
    chatHistory.push_back({f, repairUtf8(w), repairUtf8(t), nowMs()});
    if (chatHistory.size() > maxRecords)
        chatHistory.erase(chatHistory.begin(), chatHistory.end() - maxRecords);
    saveChatHistory();
}

std::vector<ChatRecord> newestRecords(std::size_t count) {
    std::lock_guard lock(chatHistoryMutex);
    loadChatHistory();
    const std::size_t first = chatHistory.size() > count ? chatHistory.size() - count : 0;
    return {chatHistory.begin() + static_cast<std::ptrdiff_t>(first), chatHistory.end()};
}

void clearChatHistory() {
    std::lock_guard lock(chatHistoryMutex);
    loadChatHistory();
    chatHistory.clear();
    saveChatHistory();
}

} // namespace

void setChatSettingsScope(SettingsScope scope) {
    chatScope = scope;
}

std::string chatHistoryPath() {
    const std::string settings = settingsPath(chatScope.load());
    const std::size_t slash = settings.rfind('/');
    return (slash == std::string::npos ? std::string(".") : settings.substr(0, slash)) + "/chat.json";
}

std::string cutChatText(const std::string& text) {
    return cutUtf8(text, maxTextBytes);
}

std::vector<ChatRecord> chatHistorySnapshot() {
    return newestRecords(SIZE_MAX);
}

void forgetChatHistoryForTests() {
    std::lock_guard lock(chatHistoryMutex);
    chatHistory.clear();
    chatHistoryLoaded = false;
}

void handleChatMessage(const Session& session, const nlohmann::json& message) {
    const std::string t = readString(message, "t");
    if (session.hasEnded()) return;
    if (t == "chat") {
        const std::string text = cutChatText(readString(message, "text"));
        if (text.empty()) return;
        appendChatHistory("viewer", session.user, text);
        addChatLine(1, u"對方 " + timeOfDayText(), utf8ToUtf16(text), true);
    } else if (t == "chat-clear") {
        if (session.user.empty()) {
            sendToViewerOf(session, {{"t", "notice"}, {"text", "臨時連線不能清除對方電腦上的訊息紀錄"}});
            return;
        }
        clearChatHistory();
        clearChat();
        addChatNotice(timeOfDayText() + u" 對方清除了訊息紀錄。", false);
        sendChatHistory(session);
    }
}

void sendChatHistory(const Session& session) {
    if (session.user.empty()) return;
    nlohmann::json msgs = nlohmann::json::array();
    for (const ChatRecord& record : newestRecords(recordsSent))
        msgs.push_back(recordJson(record));
    sendToViewerOf(session, {{"t", "chat-history"}, {"msgs", std::move(msgs)}});
}

void openChat(const std::string& account) {
    {
        std::lock_guard lock(chatSessionMutex);
        chatSession.reset();
    }
    chatSessionActive = true;
    const std::u16string who = account.empty() ? u"臨時連線（ID + 密碼）" : utf8ToUtf16(account);
    showChatWindow(u"Palvane - 遠端連線中：" + who);
    clearChat();
    const std::vector<ChatRecord> earlier = newestRecords(recordsShownAtStart);
    for (const ChatRecord& record : earlier) {
        const std::u16string when = formatHistoryTime(record.ts);
        const std::u16string text = utf8ToUtf16(record.t);
        if (record.f == "host")
            addChatLine(2, u"我 " + when, text, false);
        else if (record.f == "viewer")
            addChatLine(1, u"對方 " + when, text, false);
        else
            addChatNotice(when + u" " + text, false);
    }
    if (!earlier.empty()) addChatNotice(u"── 以上是之前的訊息 ──", false);
    addChatNotice(timeOfDayText() + u" " + who + u" 已連線，正在遠端操作這台電腦。", false);
}

void closeChat() {
    if (!chatSessionActive.exchange(false)) return;
    addChatNotice(timeOfDayText() + u" 遠端連線已結束。", false);
    endChatWindow();
}

void attachChatToSession(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(chatSessionMutex);
    chatSession = session;
}

void setEndSessionHandler(EndSessionHandler handler) {
    std::lock_guard lock(chatSessionMutex);
    endSessionHandler = std::move(handler);
}

void addChatSystemNote(const std::string& text) {
    appendChatHistory("sys", {}, text);
    addChatNotice(timeOfDayText() + u" " + utf8ToUtf16(repairUtf8(text)), true);
}

void sendHostChat(const std::u16string& text) {
    if (text.empty()) return;
    const std::string cut = cutChatText(utf16ToUtf8(text));
    const bool sent = chatSessionActive && sendToViewer({{"t", "chat"}, {"text", cut}});
    if (!sent) {
        addChatNotice(u"（目前沒有連線，訊息未送出）", false);
        return;
    }
    appendChatHistory("host", {}, cut);
    addChatLine(2, u"我 " + timeOfDayText(), text, false);
}

void onChatDisconnect() {
    if (!chatSessionActive) return;
    addChatNotice(timeOfDayText() + u" 已中斷連線", false);
    // Only the session the window shows ends: a click that crossed a new viewer's arrival ends nothing
    // of that viewer's.
    std::shared_ptr<Session> session;
    EndSessionHandler handler;
    {
        std::lock_guard lock(chatSessionMutex);
        session = chatSession.lock();
        handler = endSessionHandler;
    }
    if (handler && session) handler(session);
}
