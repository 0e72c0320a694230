// The self-updater: version check, download, checks, trial run, the swap and the update log.
#include "app/json.h"
#include "app/settings.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "service/service.h"
#include "update/update.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr std::size_t versionReplyCap = 4096;
constexpr std::size_t downloadCap = 134217728; // 128 MiB
constexpr std::size_t smallestProgram = 65536; // anything shorter is not a program of ours
constexpr std::size_t digestLength = 64;       // SHA-256 as hexadecimal text
constexpr off_t largestUpdateLog = 1048576;    // a larger log is started afresh
constexpr int trialRunTimedOutCode = 1;        // what a trial run that had to be ended reports

#if defined(__x86_64__)
constexpr uint16_t ownMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t ownMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr uint16_t ownMachine = EM_386;
#else
#error "no ELF machine number for this processor"
#endif

bool isHexadecimal(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An executable or position-independent ELF file for this processor, in our word size and byte order.
bool isProgramForThisMachine(const std::vector<uint8_t>& body) {
    if (body.size() < sizeof(Elf64_Ehdr)) return false;
    Elf64_Ehdr header;
    std::memcpy(&header, body.data(), sizeof header);
    const bool ourLayout =
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
        header.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
        header.e_ident[EI_DATA] == (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB) &&
        header.e_ident[EI_VERSION] == EV_CURRENT;
    if (!ourLayout) return false;
    // e_type and e_machine sit at the same offsets in both word sizes.
    return (header.e_type == ET_EXEC || header.e_type == ET_DYN) && header.e_machine == ownMachine;
}

// Runs "program --version" from an argument list with our environment and folder, in a process
// group of its own that is ended whole when it outlives the limit or stop is set. The calling thread
// waits for it, so its parent-death signal ends it with the caller should the process die first. A
// program that cannot be started counts as exit code 1, one ended by a signal as 128 + the signal.
int trialRun(const std::string& program, std::chrono::milliseconds limit, const ManualResetEvent* stop) {
    SpawnRequest request;
    request.argv = {program, "--version"};
    for (char** entry = environ; entry && *entry; ++entry)
        request.environment.emplace_back(*entry);
    request.newProcessGroup = true;
    request.parentDeathSignal = SIGKILL;
    std::string error;
    std::optional<ChildProcess> child = spawnProcess(request, error);
    if (!child) return 1;
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, child->pid(), 0));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const std::optional<ExitStatus> status = child->waitFor(std::chrono::milliseconds(0))) {
            if (ended >= 0) close(ended);
            return status->code >= 0 ? status->code : 128 + status->signal;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (stop && stop->isSet())) break;
        // Without a pidfd (an older kernel) the end is looked for ten times a second.
        const int64_t slice =
            ended >= 0 ? std::min<int64_t>(left.count(), INT_MAX) : std::min<int64_t>(left.count(), 100);
        pollfd fds[] = {{ended, POLLIN, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(slice)) < 0 && errno != EINTR) break;
    }
    if (ended >= 0) close(ended);
    child->kill(SIGKILL);
    child->wait();
    return trialRunTimedOutCode;
}

std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream data;
    data << in.rdbuf();
    if (in.bad() || data.bad()) return std::nullopt;
    return data.str();
}

// Keeps the running program as "tovrex.old" while it stays in place: a second name for the same file,
// or, where the file system has no hard links across these names, a copy. errno tells why not.
bool keepOldProgram(const UpdateFiles& files) {
    if (link(files.program.c_str(), files.oldProgram().c_str()) == 0) return true;
    const int linkError = errno;
    if (linkError != EXDEV && linkError != EPERM && linkError != EMLINK && linkError != EOPNOTSUPP)
        return false;
    const std::optional<std::string> data = readWholeFile(files.program);
    if (data && writeFileAtomically(files.oldProgram(), *data, 0755)) return true;
    if (!data) errno = linkError;
    if (errno == 0) errno = EIO;
    return false;
}

std::string localStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[32] = {};
    if (!localtime_r(&now, &local) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S ", &local) == 0)
        return {};
    return text;
}

} // namespace

ManualResetEvent::ManualResetEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ManualResetEvent::~ManualResetEvent() {
    if (fd_ >= 0) close(fd_);
}

void ManualResetEvent::set() {
    const uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
}

void ManualResetEvent::reset() {
    uint64_t count = 0;
    (void)!read(fd_, &count, sizeof count);
}

bool ManualResetEvent::isSet() const {
    return waitFor(std::chrono::milliseconds(0));
}

bool ManualResetEvent::waitFor(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
        if (ready > 0) return true;
        if (ready == 0 && std::chrono::steady_clock::now() >= deadline) return false;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Upper case is let through on purpose: it then fails the digest comparison after the download, as it
// would anywhere else.
std::optional<std::string> announcedDigest(std::string_view reply) {
    const nlohmann::json answer = parseOutsideJson(reply);
    if (answer.is_discarded() || !answer.is_object()) return std::nullopt;
    std::string digest = stringOr(answer, "sha256");
    if (digest.size() != digestLength || !std::all_of(digest.begin(), digest.end(), isHexadecimal))
        return std::nullopt;
    return digest;
}

UpdateFiles runningProgramFiles() {
    return {ownExecutablePath(), pathBesideExecutable()};
}

bool checkForUpdate(const std::string& server, std::string& result) {
    return checkForUpdate(server, result, runningProgramFiles(), UpdaterConfig{}.trialRunLimit);
}

bool checkForUpdate(const std::string& server, std::string& result, const UpdateFiles& files,
                    std::chrono::milliseconds trialRunLimit, const ManualResetEvent* stop) {
    if (server.empty()) {
        result += "no server configured\n";
        return false;
    }
    const std::string base = httpBaseUrl(server);
    // A program taken from a server nobody authenticated would run as root: never ask one.
    if (base.rfind("https://", 0) != 0) {
        result += "version check: refused, updates are fetched only over https\n";
        return false;
    }
    std::vector<uint8_t> body;
    std::string error;
    if (!httpGet(base + "/api/host-version", body, versionReplyCap, error)) {
        result += "version check: " + error + "\n";
        return false;
    }
    const std::optional<std::string> digest =
        announcedDigest(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!digest) {
        result += "version check: bad answer\n";
        return false;
    }
    const std::string& announced = *digest;
    const std::string own = sha256OfFile(files.program);
    if (own.size() == digestLength && own == announced) {
        result += "up to date (" + own.substr(0, 12) + ")\n";
        return false;
    }
    result +=
        "new version " + announced.substr(0, 12) + " (running " + own.substr(0, 12) + "), downloading\n";

    body.clear();
    if (!httpGet(base + "/download/tovrex-update.exe", body, downloadCap, error)) {
        result += "download: " + error + "\n";
        return false;
    }
    if (body.size() < smallestProgram || !isProgramForThisMachine(body)) {
        result += "download: not an exe\n";
        return false;
    }
    if (sha256Hex(body.data(), body.size()) != announced) {
        result += "download: sha256 mismatch\n";
        return false;
    }
    const std::string newProgram = files.newProgram();
    {
        std::string data(body.begin(), body.end());
        std::vector<uint8_t>().swap(body);
        // Through a temporary file: the trial run below never meets a half-written program.
        if (!writeFileAtomically(newProgram, data, 0755)) {
            result += "cannot write tovrex.new\n";
            return false;
        }
    }
    const int code = trialRun(newProgram, trialRunLimit, stop);
    if (code != 0) {
        result += "new version does not start (exit code " + std::to_string(code) + "), skipped\n";
        unlink(newProgram.c_str());
        return false;
    }
    result += "downloaded and verified\n";
    return true;
}

void runUpdateLoop(const UpdaterSignals& signals, const UpdaterConfig& config) {
    if (signals.stop.waitFor(config.firstWait)) return;
    const UpdateFiles files = config.files ? *config.files : runningProgramFiles();
    for (;;) {
        Settings settings;
        if (loadSettings(settings, SettingsScope::Machine)) {
            std::string text;
            const bool downloaded =
                checkForUpdate(settings.server, text, files, config.trialRunLimit, &signals.stop);
            appendUpdateLog(text);
            if (downloaded) {
                signals.restart.set();
                return; // no further checks in this process: the service swaps and restarts
            }
        }
        if (signals.stop.waitFor(config.checkPeriod)) return;
    }
}

void startUpdater(std::shared_ptr<ManualResetEvent> restart, std::shared_ptr<ManualResetEvent> stop,
                  UpdaterConfig config) {
    std::thread([restart = std::move(restart), stop = std::move(stop), config = std::move(config)] {
        guarded("update", [&] { runUpdateLoop(UpdaterSignals{*restart, *stop}, config); });
    }).detach();
}

bool swapInUpdate(std::string& result) {
    return swapInUpdate(result, runningProgramFiles());
}

// The running program keeps its name until the new one replaces it in one rename, so a program is
// on disk at every moment. A running program's file can always be replaced here: the case of a file
// locked by another process does not arise.
bool swapInUpdate(std::string& result, const UpdateFiles& files) {
    const std::string old = files.oldProgram();
    unlink(old.c_str());
    if (!keepOldProgram(files)) {
        result += "rename running exe failed (" + std::to_string(windowsErrorCode(errno)) + ")\n";
        return false;
    }
    if (rename(files.newProgram().c_str(), files.program.c_str()) == 0) {
        result += "updated, restarting\n";
        return true;
    }
    const int error = errno;
    result += "install new exe failed (" + std::to_string(windowsErrorCode(error)) + "), rolled back\n";
    // The failed rename left the program as it was; tovrex.old puts it back should it be gone.
    struct stat st {};
    if (lstat(files.program.c_str(), &st) != 0) (void)!rename(old.c_str(), files.program.c_str());
    return false;
}

void removeUpdateLeftovers() {
    removeUpdateLeftovers(runningProgramFiles());
}

// The temporaries: of "tovrex.new" (the download), of "tovrex.old" (the copy a swap falls back on),
// and of the program and helpers the installer copies in.
void removeUpdateLeftovers(const UpdateFiles& files) {
    unlink(files.oldProgram().c_str());
    unlink(files.newProgram().c_str());
    const char* const targets[] = {"tovrex.new", "tovrex.old", "tovrex", "tovrex-ui", "tovrex-fileop"};
    DIR* folder = opendir(files.folder.c_str());
    if (!folder) return;
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (std::none_of(std::begin(targets), std::end(targets),
                         [&](const char* target) { return isAtomicWriteTemporary(name, target); }))
            continue;
        struct stat st {};
        if (fstatat(dirfd(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            unlinkat(dirfd(folder), name.c_str(), 0);
    }
    closedir(folder);
}

std::string updateLogPath() {
    return machineDataDir() + "/update.log";
}

void appendUpdateLog(const std::string& text) {
    createDirectories(machineDataDir(), 0700);
    appendUpdateLog(text, updateLogPath());
}

// Written as a text-mode file is on the service's home system: every line break is CR LF on disk.
void appendUpdateLog(const std::string& text, const std::string& logPath) {
    struct stat st {};
    if (stat(logPath.c_str(), &st) == 0 && st.st_size > largestUpdateLog) unlink(logPath.c_str());
    std::string entry = localStamp();
    for (const char c : text) {
        if (c == '\n') entry += '\r';
        entry += c;
    }
    const int fd = open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < entry.size()) {
        const ssize_t n = write(fd, entry.data() + done, entry.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    close(fd);
}
