#include "tools/files/files.h"

#include "app/json.h"
#include "app/log.h"
#include "platform/platform.h"
#include "session/session.h"
#include "tools/chat/chat.h"
#include "tools/files/access.h"
#include "tools/files/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

constexpr uint8_t fileChunkKind = 2;
constexpr std::size_t chunkHeaderBytes = 5;
constexpr std::size_t maxChunkBytes = 65536;
constexpr std::size_t downloadBufferLimit = 1048576;
constexpr auto refusedChunkRetry = std::chrono::milliseconds(15);
// Each open upload holds descriptors: a viewer, a temporary one too, must not use up the host's.
constexpr std::size_t maxOpenUploads = 64;

const char* const temporaryBrowseText = "臨時連線只能傳檔案給對方；瀏覽與下載需要登入帳號";
const char* const temporaryFolderText = "臨時連線只能傳到對方桌面的「遠端傳來的檔案」";
const char* const noFolderText = "目的資料夾不存在";
const char* const noDesktopText = "找不到桌面資料夾";
const char* const cannotCreateText = "無法建立檔案";
const char* const writeFailedText = "寫入失敗";
const char* const incompleteText = "檔案不完整";
const char* const cannotOpenText = "無法開啟檔案（可能正在使用中或沒有權限）";

struct UploadEntry {
    std::shared_ptr<UserFiles> files; // the helper that holds the file, of the account that made it
    uint32_t handle = 0;
    std::string path;
    uint64_t expectedSize = 0;
    uint64_t received = 0;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The transfers of one session, closed when it ends.
struct SessionTransfers {
    std::mutex mutex; // guards everything below; held for a chunk's write and its count
    bool closed = false;
    std::map<uint32_t, UploadEntry> uploads;
    std::map<uint32_t, CancelFlag> downloads;
    std::shared_ptr<UserFiles> helper; // of the console user, restarted when that changes
};
using Transfers = std::shared_ptr<SessionTransfers>;

struct DownloadJob {
    int file = -1;
    uint32_t id = 0;
    uint64_t size = 0;
    CancelFlag cancelled;
    std::shared_ptr<Session> session;
    Transfers transfers;
};

// Never destroyed: download threads are detached and may still run while the process ends.
struct TransferRegistry {
    std::mutex mutex;
    std::map<std::weak_ptr<Session>, Transfers, std::owner_less<std::weak_ptr<Session>>> sessions;
    std::atomic<int> runningDownloads{0};
    std::mutex hookMutex;
    std::function<void(const std::string&)> startHook;
};
TransferRegistry& registry() {
    static TransferRegistry* transfers = new TransferRegistry;
    return *transfers;
}

void logFileEvent(const std::string& text) {
    logLine("[file] " + text);
}

void startHook(const std::string& where) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(registry().hookMutex);
        hook = registry().startHook;
    }
    if (hook) hook(where);
}

void sendFileError(const Session& session, uint32_t id, const std::string& message) {
    sendToViewerOf(session, {{"t", "file-error"}, {"id", id}, {"message", message}});
}

bool isAccountViewer(const Session& session) {
    return !session.user.empty();
}

// The end of the session: uploads go (their files deleted), downloads stop, nobody is told.
void closeTransfers(const Transfers& transfers) {
    std::map<uint32_t, UploadEntry> uploads;
    std::shared_ptr<UserFiles> helper;
    {
        std::lock_guard lock(transfers->mutex);
        transfers->closed = true;
        uploads.swap(transfers->uploads);
        for (auto& [id, flag] : transfers->downloads)
            *flag = true;
        transfers->downloads.clear();
        helper = std::move(transfers->helper);
    }
    for (auto& [id, entry] : uploads)
        entry.files->abortUpload(entry.handle);
}

Transfers existingTransfersOf(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(registry().mutex);
    auto found = registry().sessions.find(session);
    return found == registry().sessions.end() ? nullptr : found->second;
}

// The session's transfers, made on its first file message; its end closes them, whichever thread
// ends it, and at once when it has ended already.
Transfers transfersOf(const std::shared_ptr<Session>& session) {
    Transfers transfers;
    {
        std::lock_guard lock(registry().mutex);
        auto& slot = registry().sessions[session];
        if (slot) return slot;
        slot = transfers = std::make_shared<SessionTransfers>();
    }
    std::weak_ptr<Session> key = session;
    session->onEnd([key, transfers] {
        closeTransfers(transfers);
        std::lock_guard lock(registry().mutex);
        registry().sessions.erase(key);
    });
    return transfers;
}

// The helper of the console user for this session; a new one when the user changed or it broke.
std::shared_ptr<UserFiles> helperOf(const Transfers& transfers, const std::optional<UserAccount>& user) {
    if (!user) return nullptr;
    std::lock_guard lock(transfers->mutex);
    if (transfers->closed) return nullptr;
    auto& helper = transfers->helper;
    if (!helper || helper->account().uid != user->uid || helper->broken()) helper = startUserFiles(*user);
    return helper;
}

void startUpload(const std::shared_ptr<Session>& session, const Transfers& transfers, uint32_t id,
                 const std::string& name, uint64_t size, const std::string& dir) {
    const auto helper = helperOf(transfers, fileAccount());
    std::string folder;
    if (!dir.empty()) {
        if (!isAccountViewer(*session)) return sendFileError(*session, id, temporaryFolderText);
        folder = dir;
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        if (folder.front() != '/' || !helper || !isFolderAs(*helper, folder))
            return sendFileError(*session, id, noFolderText);
        if (folder == "/") folder.clear(); // the root joins as "/" + name
    } else {
        const std::string desktop = helper ? userKnownFolder(*helper, "desktop", true) : std::string();
        if (desktop.empty()) return sendFileError(*session, id, noDesktopText);
        folder = desktop + "/" + uploadFolderName;
        int error = 0;
        // There already is fine; the create below tells the rest.
        helper->makeFolder(folder, newFolderMode(helper->account()), error);
    }
    {
        std::lock_guard lock(transfers->mutex);
        if (transfers->uploads.size() >= maxOpenUploads && transfers->uploads.count(id) == 0)
            return sendFileError(*session, id, cannotCreateText);
    }

    // The final name is reserved exclusively, never through a link; a name in use moves on to the next.
    const std::string inFolder = folder.empty() ? "/" : folder;
    const unsigned mode = newFileMode(helper->account());
    bool created = false;
    uint32_t handle = 0;
    std::string tried;
    auto taken = [&](const std::string& candidate) {
        int error = 0;
        tried = candidate;
        created =
            helper->createUpload(inFolder, candidate.substr(candidate.rfind('/') + 1), mode, handle, error);
        return !created && error == EEXIST;
    };
    const std::string path = uniqueTargetPath(folder, sanitizeFileName(name), taken);
    if (!created && tried != path) taken(path);
    if (!created) return sendFileError(*session, id, cannotCreateText);
    startHook("upload-created");

    UploadEntry earlier;
    bool ended = false;
    {
        std::lock_guard lock(transfers->mutex);
        ended = transfers->closed;
        if (!ended) {
            auto& uploads = transfers->uploads;
            if (auto found = uploads.find(id); found != uploads.end()) earlier = std::move(found->second);
            uploads[id] = UploadEntry{helper, handle, path, size, 0};
        }
    }
    // The session ended while the files were made: they go, as its end would have taken them.
    if (ended) return helper->abortUpload(handle);
    if (earlier.files) earlier.files->abortUpload(earlier.handle);
    logFileEvent("receiving " + logSafe(path) + " (" + std::to_string(size) + " bytes)");
    sendToViewerOf(*session, {{"t", "file-put-ready"}, {"id", id}});
}

void finishUpload(const Session& session, const Transfers& transfers, uint32_t id, bool completed) {
    UploadEntry entry;
    {
        std::lock_guard lock(transfers->mutex);
        auto found = transfers->uploads.find(id);
        if (found == transfers->uploads.end()) return;
        entry = std::move(found->second);
        transfers->uploads.erase(found);
    }
    if (completed && entry.received == entry.expectedSize) {
        int error = 0;
        // The whole file could not take its name (a failed close or rename): it is gone, not kept.
        if (!entry.files->finishUpload(entry.handle, error))
            return sendFileError(session, id, writeFailedText);
        logFileEvent("received " + logSafe(entry.path));
        addChatSystemNote("收到檔案：" + repairUtf8(entry.path));
        sendToViewerOf(session, {{"t", "file-put-done"}, {"id", id}, {"path", repairUtf8(entry.path)}});
        return;
    }
    entry.files->abortUpload(entry.handle);
    if (completed) sendFileError(session, id, incompleteText);
    logFileEvent("upload " + std::to_string(id) + " cancelled");
}

bool stopped(const DownloadJob& job) {
    return *job.cancelled || job.session->hasEnded();
}

void fileSendThread(const DownloadJob& job) {
    std::vector<uint8_t> buffer(chunkHeaderBytes + maxChunkBytes);
    buffer[0] = fileChunkKind;
    for (int i = 0; i < 4; ++i)
        buffer[1 + i] = static_cast<uint8_t>(job.id >> (8 * i));
    // The size announced is the size sent: a file that grew meanwhile is cut there, and one that
    // shrank ends as a failed read, never as a whole file.
    uint64_t left = job.size;
    bool complete = left == 0;
    while (!complete && !stopped(job)) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, maxChunkBytes));
        const ssize_t n = read(job.file, buffer.data() + chunkHeaderBytes, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::vector<uint8_t> payload(buffer.begin(), buffer.begin() + chunkHeaderBytes + n);
        bool sent = false;
        for (;;) {
            if (stopped(job)) break;
            if ((sent =
                     sendBinaryToViewerOf(*job.session, payload.data(), payload.size(), downloadBufferLimit)))
                break;
            std::this_thread::sleep_for(refusedChunkRetry);
        }
        if (!sent) break;
        left -= static_cast<uint64_t>(n);
        complete = left == 0;
    }
    close(job.file);
    {
        std::lock_guard lock(job.transfers->mutex);
        // A newer download of the same id keeps its entry.
        auto found = job.transfers->downloads.find(job.id);
        if (found != job.transfers->downloads.end() && found->second == job.cancelled)
            job.transfers->downloads.erase(found);
    }
    if (complete && !stopped(job)) sendToViewerOf(*job.session, {{"t", "file-get-end"}, {"id", job.id}});
}

void startDownload(const std::shared_ptr<Session>& session, const Transfers& transfers, uint32_t id,
                   const std::string& path) {
    const auto helper = helperOf(transfers, fileAccount());
    int error = 0;
    // A link to a file is followed: with the user's rights that reaches nothing the user could not.
    const int fd =
        !path.empty() && path.front() == '/' && helper ? helper->open(path, O_RDONLY, 0, true, error) : -1;
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        return sendFileError(*session, id, cannotOpenText);
    }
    startHook("download-opened");
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(transfers->mutex);
        if (transfers->closed) {
            close(fd);
            return;
        }
        auto& slot = transfers->downloads[id];
        if (slot) *slot = true; // the earlier download of this id stops
        slot = flag;
    }
    const std::string name = path.substr(path.rfind('/') + 1);
    sendToViewerOf(*session,
                   {{"t", "file-get-start"}, {"id", id}, {"name", repairUtf8(name)}, {"size", st.st_size}});
    logFileEvent("sending " + logSafe(path));
    DownloadJob job{fd, id, static_cast<uint64_t>(st.st_size), flag, session, transfers};
    ++registry().runningDownloads;
    std::thread([job = std::move(job)] {
        guarded("[file]", [&] { fileSendThread(job); });
        --registry().runningDownloads;
    }).detach();
}

void cancelDownload(const Transfers& transfers, uint32_t id) {
    std::lock_guard lock(transfers->mutex);
    if (auto found = transfers->downloads.find(id); found != transfers->downloads.end())
        *found->second = true;
}

} // namespace

int runningDownloads() {
    return registry().runningDownloads.load();
}

void setTransferStartHook(std::function<void(const std::string& where)> hook) {
    std::lock_guard lock(registry().hookMutex);
    registry().startHook = std::move(hook);
}

void handleFileMessage(const std::shared_ptr<Session>& session, const json& message) {
    if (!session || session->hasEnded()) return;
    try {
        const std::string t = readString(message, "t");
        const auto id = static_cast<uint32_t>(readInteger(message, "id", 0, UINT32_MAX, 0));
        if (t == "file-put") {
            const std::string name = readString(message, "name", "file");
            const auto size = static_cast<uint64_t>(readInteger(message, "size", 0, INT64_MAX, 0));
            const std::string dir = readString(message, "dir");
            startUpload(session, transfersOf(session), id, name, size, dir);
        } else if (t == "file-put-end") {
            if (auto transfers = existingTransfersOf(session)) finishUpload(*session, transfers, id, true);
        } else if (t == "file-cancel") {
            if (auto transfers = existingTransfersOf(session)) {
                finishUpload(*session, transfers, id, false);
                cancelDownload(transfers, id);
            }
        } else if (t == "file-ls" || t == "file-get") {
            if (!isAccountViewer(*session)) return sendFileError(*session, id, temporaryBrowseText);
            const std::string path = readString(message, "path");
            auto transfers = transfersOf(session);
            if (t == "file-get") {
                startDownload(session, transfers, id, path);
            } else {
                const auto helper = helperOf(transfers, fileAccount());
                sendToViewerOf(*session, folderListing(helper.get(), path));
            }
        }
    } catch (const BadField&) {
        // A key of the wrong type: the message is dropped, nothing registered and nothing said.
    }
}

void writeUploadChunk(const std::shared_ptr<Session>& session, const uint8_t* data, std::size_t size) {
    if (!session || session->hasEnded() || size < chunkHeaderBytes || data[0] != fileChunkKind) return;
    const auto transfers = existingTransfersOf(session);
    if (!transfers) return;
    uint32_t id = 0;
    for (int i = 0; i < 4; ++i)
        id |= static_cast<uint32_t>(data[1 + i]) << (8 * i);
    const std::size_t n = size - chunkHeaderBytes;
    std::lock_guard lock(transfers->mutex);
    auto found = transfers->uploads.find(id);
    if (found == transfers->uploads.end()) return;
    UploadEntry& entry = found->second;
    int error = 0;
    if (n <= entry.expectedSize - entry.received &&
        (n == 0 || entry.files->writeUpload(entry.handle, data + chunkHeaderBytes, n, error))) {
        entry.received += n;
        return;
    }
    entry.files->abortUpload(entry.handle);
    transfers->uploads.erase(found);
    sendFileError(*session, id, writeFailedText);
}
