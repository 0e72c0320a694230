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

const char* const temporaryBrowseText = "臨時連線只能傳檔案給對方；瀏覽與下載需要登入帳號";
const char* const temporaryFolderText = "臨時連線只能傳到對方桌面的「遠端傳來的檔案」";
const char* const noFolderText = "目的資料夾不存在";
const char* const noDesktopText = "找不到桌面資料夾";
const char* const cannotCreateText = "無法建立檔案";
const char* const writeFailedText = "寫入失敗";
const char* const incompleteText = "檔案不完整";
const char* const cannotOpenText = "無法開啟檔案（可能正在使用中或沒有權限）";

struct UploadEntry {
    int file = -1;
    std::string path;
    uint64_t expectedSize = 0;
    uint64_t received = 0;
    UserAccount owner; // whose rights made the file, and remove it
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct DownloadJob {
    int file = -1;
    uint32_t id = 0;
    CancelFlag cancelled;
    int32_t generation = 0;
};

// Never destroyed: download threads are detached and may still run while the process ends.
struct TransferState {
    std::map<uint32_t, UploadEntry> uploads;
    std::map<uint32_t, CancelFlag> downloads;
    std::mutex fileMutex;
    std::atomic<int32_t> transferGeneration{0};
    std::atomic<int> runningDownloads{0};
};
TransferState& state() {
    static TransferState* transfers = new TransferState;
    return *transfers;
}

void logFileEvent(const std::string& text) {
    logLine("[file] " + text);
}

void sendFileError(uint32_t id, const std::string& message) {
    sendToViewer({{"t", "file-error"}, {"id", id}, {"message", message}});
}

bool isAccountViewer() {
    return !currentViewerAccount().empty();
}

// The earlier upload of a reused id, or one that failed: its file is closed and deleted.
void discardUpload(UploadEntry& entry) {
    removeFileAs(entry.owner, entry.path, entry.file);
    close(entry.file);
}

void startUpload(uint32_t id, const std::string& name, uint64_t size, const std::string& dir) {
    const auto user = fileAccount();
    std::string folder;
    if (!dir.empty()) {
        if (!isAccountViewer()) return sendFileError(id, temporaryFolderText);
        folder = dir;
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        if (folder.front() != '/' || !user || !isFolderAs(*user, folder))
            return sendFileError(id, noFolderText);
        if (folder == "/") folder.clear(); // the root joins as "/" + name
    } else {
        const std::string desktop = user ? userKnownFolder(*user, "desktop") : std::string();
        if (desktop.empty()) return sendFileError(id, noDesktopText);
        folder = desktop + "/" + uploadFolderName;
        makeFolderAs(*user, folder, 0755); // there already is fine; the create below tells the rest
    }

    // Each name is created exclusively, never through a link; a name in use moves on to the next one.
    int fd = -1;
    std::string tried;
    auto taken = [&](const std::string& candidate) {
        int error = 0;
        tried = candidate;
        fd = openFileAs(*user, candidate, O_WRONLY | O_CREAT | O_EXCL, 0644, error);
        return fd < 0 && error == EEXIST;
    };
    const std::string path = uniqueTargetPath(folder, sanitizeFileName(name), taken);
    if (fd < 0 && tried != path) taken(path);
    if (fd < 0) return sendFileError(id, cannotCreateText);

    {
        std::lock_guard lock(state().fileMutex);
        auto& uploads = state().uploads;
        if (auto earlier = uploads.find(id); earlier != uploads.end()) {
            discardUpload(earlier->second);
            uploads.erase(earlier);
        }
        uploads[id] = UploadEntry{fd, path, size, 0, *user};
    }
    logFileEvent("receiving " + logSafe(path) + " (" + std::to_string(size) + " bytes)");
    sendToViewer({{"t", "file-put-ready"}, {"id", id}});
}

void finishUpload(uint32_t id, bool completed) {
    UploadEntry entry;
    {
        std::lock_guard lock(state().fileMutex);
        auto found = state().uploads.find(id);
        if (found == state().uploads.end()) return;
        entry = std::move(found->second);
        state().uploads.erase(found);
    }
    if (completed && entry.received == entry.expectedSize) {
        close(entry.file);
        logFileEvent("received " + logSafe(entry.path));
        addChatSystemNote("收到檔案：" + repairUtf8(entry.path));
        sendToViewer({{"t", "file-put-done"}, {"id", id}, {"path", repairUtf8(entry.path)}});
        return;
    }
    discardUpload(entry);
    if (completed) sendFileError(id, incompleteText);
    logFileEvent("upload " + std::to_string(id) + " cancelled");
}

bool stopped(const DownloadJob& job) {
    return *job.cancelled || state().transferGeneration.load() != job.generation;
}

void fileSendThread(DownloadJob job) {
    std::vector<uint8_t> buffer(chunkHeaderBytes + maxChunkBytes);
    buffer[0] = fileChunkKind;
    for (int i = 0; i < 4; ++i)
        buffer[1 + i] = static_cast<uint8_t>(job.id >> (8 * i));
    bool complete = false;
    while (!stopped(job)) {
        const ssize_t n = read(job.file, buffer.data() + chunkHeaderBytes, maxChunkBytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            complete = n == 0;
            break;
        }
        const std::vector<uint8_t> payload(buffer.begin(), buffer.begin() + chunkHeaderBytes + n);
        bool sent = false;
        while (!(sent = sendBinaryToViewer(payload.data(), payload.size(), downloadBufferLimit)) &&
               !stopped(job))
            std::this_thread::sleep_for(refusedChunkRetry);
        if (!sent) break;
    }
    close(job.file);
    {
        std::lock_guard lock(state().fileMutex);
        // A newer download of the same id keeps its entry.
        auto found = state().downloads.find(job.id);
        if (found != state().downloads.end() && found->second == job.cancelled)
            state().downloads.erase(found);
    }
    if (complete && !stopped(job)) sendToViewer({{"t", "file-get-end"}, {"id", job.id}});
}

void startDownload(uint32_t id, const std::string& path) {
    const auto user = fileAccount();
    int error = 0;
    const int fd =
        !path.empty() && path.front() == '/' && user ? openFileAs(*user, path, O_RDONLY, 0, error) : -1;
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        return sendFileError(id, cannotOpenText);
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(state().fileMutex);
        auto& slot = state().downloads[id];
        if (slot) *slot = true; // the earlier download of this id stops
        slot = flag;
    }
    const std::string name = path.substr(path.rfind('/') + 1);
    sendToViewer({{"t", "file-get-start"}, {"id", id}, {"name", repairUtf8(name)}, {"size", st.st_size}});
    logFileEvent("sending " + logSafe(path));
    DownloadJob job{fd, id, flag, state().transferGeneration.load()};
    ++state().runningDownloads;
    std::thread([job] {
        guarded("[file]", [&] { fileSendThread(job); });
        --state().runningDownloads;
    }).detach();
}

void cancelDownload(uint32_t id) {
    std::lock_guard lock(state().fileMutex);
    if (auto found = state().downloads.find(id); found != state().downloads.end()) *found->second = true;
}

} // namespace

int runningDownloads() {
    return state().runningDownloads.load();
}

void handleFileMessage(const json& message) {
    try {
        const std::string t = readString(message, "t");
        const auto id = static_cast<uint32_t>(readInteger(message, "id", 0, UINT32_MAX, 0));
        if (t == "file-put") {
            const std::string name = readString(message, "name", "file");
            const auto size = static_cast<uint64_t>(readInteger(message, "size", 0, INT64_MAX, 0));
            const std::string dir = readString(message, "dir");
            startUpload(id, name, size, dir);
        } else if (t == "file-put-end") {
            finishUpload(id, true);
        } else if (t == "file-cancel") {
            finishUpload(id, false);
            cancelDownload(id);
        } else if (t == "file-ls" || t == "file-get") {
            if (!isAccountViewer()) return sendFileError(id, temporaryBrowseText);
            const std::string path = readString(message, "path");
            if (t == "file-get")
                startDownload(id, path);
            else
                sendToViewer(folderListing(path));
        }
    } catch (const BadField&) {
        // A key of the wrong type: the message is dropped, nothing registered and nothing said.
    }
}

void writeUploadChunk(const uint8_t* data, std::size_t size) {
    if (size < chunkHeaderBytes || data[0] != fileChunkKind) return;
    uint32_t id = 0;
    for (int i = 0; i < 4; ++i)
        id |= static_cast<uint32_t>(data[1 + i]) << (8 * i);
    const std::size_t n = size - chunkHeaderBytes;
    std::lock_guard lock(state().fileMutex);
    auto found = state().uploads.find(id);
    if (found == state().uploads.end()) return;
    UploadEntry& entry = found->second;
    if (n <= entry.expectedSize - entry.received && writeAll(entry.file, data + chunkHeaderBytes, n)) {
        entry.received += n;
        return;
    }
    discardUpload(entry);
    state().uploads.erase(found);
    sendFileError(id, writeFailedText);
}

void abortAllTransfers() {
    ++state().transferGeneration;
    std::lock_guard lock(state().fileMutex);
    for (auto& [id, entry] : state().uploads)
        discardUpload(entry);
    state().uploads.clear();
    state().downloads.clear();
}

void handleFileMessage(const std::shared_ptr<Session>& session, const json& message) {
    if (session && !session->hasEnded()) handleFileMessage(message);
}

void writeUploadChunk(const std::shared_ptr<Session>& session, const uint8_t* data, std::size_t size) {
    if (session && !session->hasEnded()) writeUploadChunk(data, size);
}
