// Installing, starting, stopping and removing the service, on systemd or on runit.
#include "service/control.h"

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/version.h"
#include "service/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string systemProgram(const std::string& name) {
    for (const char* folder : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        const std::string path = folder + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

std::vector<std::string> ownEnvironment() {
    std::vector<std::string> result;
    for (char** e = environ; e && *e; ++e)
        result.emplace_back(*e);
    return result;
}

// A start that systemctl or sv ran but did not see through (ERROR_SERVICE_REQUEST_TIMEOUT): the tool's
// exit code says no more, and errno after it says nothing.
constexpr unsigned long startNotConfirmed = 1053;

// Runs a service manager command: its exit code, or -1 when it could not start, with the spawn's
// errno in spawnError when given.
int runTool(std::vector<std::string> argv, int* spawnError = nullptr) {
    int failed = ENOENT;
    int code = -1;
    if (!argv.empty() && !argv[0].empty()) {
        SpawnRequest request;
        request.argv = std::move(argv);
        request.environment = ownEnvironment();
        request.keep = {{2, 2}};
        std::string error;
        errno = 0;
        if (std::optional<ChildProcess> child = spawnProcess(request, error)) {
            const ExitStatus status = child->wait();
            code = status.code >= 0 ? status.code : 128 + status.signal; // a tool that ran, all the same
        } else if (errno != 0) {
            failed = errno;
        }
    }
    if (code < 0 && spawnError) *spawnError = failed;
    return code;
}

// The Windows error of a step whose command did not succeed: why it could not start, or the step's
// own code when it ran and failed.
unsigned long toolError(int exitCode, int spawnError, unsigned long stepCode) {
    return exitCode < 0 ? windowsErrorCode(spawnError) : stepCode;
}

std::string errorText(const std::string& what, int error) {
    return withWindowsError(what, windowsErrorCode(error));
}

// A file's identity, so that a path spelt differently still counts as the same file.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool readWhole(const std::string& path, std::string& data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Copies the program (the windows and the file helper are modes of the program itself). A running
// copy keeps its old file: each new one comes in through a temporary file renamed over it.
bool copyProgram(const std::string& target, int& error) {
    std::error_code ec;
    fs::create_directories(folderOf(target), ec);
    std::string data;
    errno = 0;
    if (!readWhole(ownExecutablePath(), data) || !writeFileAtomically(target, data, 0755)) {
        error = errno ? errno : EIO;
        return false;
    }
    return true;
}

bool isSupervised(const std::string& serviceFolder) {
    // runsv keeps supervise/ok open for reading while it watches the folder.
    const int fd = ::open((serviceFolder + "/supervise/ok").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

std::string secondsOf(std::chrono::milliseconds limit) {
    return std::to_string(std::max<long long>(1, limit.count() / 1000));
}

// A desktop-entry string: quoted for Exec, with the characters the format reserves escaped.
std::string quotedArgument(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
        out += c;
    }
    return out + "\"";
}

// Shell quoting for the run script.
std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A systemd ExecStart= word.
std::string unitQuoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

bool writeText(const std::string& path, const std::string& text, unsigned mode, int& error) {
    errno = 0;
    if (writeFileAtomically(path, text, mode)) return true;
    error = errno ? errno : EIO;
    return false;
}

// --- systemd ---

std::string systemctl() {
    return systemProgram("systemctl");
}

bool systemdRegister(const std::string& program, int& error) {
    std::error_code ec;
    fs::create_directories(folderOf(serviceUnitPath()), ec);
    if (!writeText(serviceUnitPath(), systemdUnitText(program), 0644, error)) return false;
    runTool({systemctl(), "daemon-reload"});
    runTool({systemctl(), "enable", std::string(serviceName) + ".service"});
    return true;
}

// --- runit ---

bool runitRegister(const std::string& program, int& error) {
    const std::string folder = runitServiceDir();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!writeText(folder + "/run", runitRunScript(program), 0755, error) ||
        !writeText(folder + "/finish", runitFinishScript(), 0755, error))
        return false;
    fs::create_directories(supervisedDir(), ec);
    const std::string link = supervisedLink();
    struct stat st {};
    if (lstat(link.c_str(), &st) != 0 && symlink(folder.c_str(), link.c_str()) != 0) {
        error = errno;
        return false;
    }
    return true;
}

bool runitStart(unsigned long& windowsError) {
    if (!waitFor(serviceControlTiming().supervisorPickUp, [] { return isSupervised(runitServiceDir()); })) {
        windowsError = windowsErrorCode(ETIMEDOUT); // nobody supervises the folder
        return false;
    }
    // runsv reports "down" until it has forked the service: wait for it, so that whoever asks right
    // after an install hears that the service runs.
    const std::string limit = secondsOf(serviceControlTiming().startLimit);
    int spawnError = 0;
    const int exitCode = runTool({systemProgram("sv"), "-w", limit, "up", runitServiceDir()}, &spawnError);
    if (exitCode != 0) {
        windowsError = toolError(exitCode, spawnError, startNotConfirmed);
        return false;
    }
    return true;
}

// runsv leaves once the service is down; the folder goes after it.
bool runitDelete(int& error) {
    std::error_code ec;
    fs::remove(supervisedLink(), ec);
    const std::string folder = runitServiceDir();
    if (isSupervised(folder)) {
        runTool({systemProgram("sv"), "exit", folder});
        waitFor(serviceControlTiming().stopLimit, [&] { return !isSupervised(folder); });
    }
    fs::remove_all(folder, ec);
    if (ec) {
        error = ec.value();
        return false;
    }
    return true;
}

std::string readRunitStat() {
    std::ifstream in(runitServiceDir() + "/supervise/stat");
    // "run", "down" or "finish", then maybe ", paused" or ", want down".
    std::string word;
    in >> word;
    return word.substr(0, word.find(','));
}

} // namespace

ServiceControlTiming& serviceControlTiming() {
    static ServiceControlTiming timing;
    return timing;
}

ServiceBackEnd serviceBackEnd() {
    struct stat st {};
    if (rootPrefix().empty() && stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode))
        return ServiceBackEnd::Systemd;
    return ServiceBackEnd::Runit;
}

std::string supervisedDir() {
    return rootPrefix() + "/etc/service";
}

std::string supervisedLink() {
    return supervisedDir() + "/" + serviceName;
}

// systemd 252 has one restart delay: the failure actions' 5 s, 5 s, 30 s and their one-day reset
// become RestartSec=5 for every restart, never given up on.
std::string systemdUnitText(const std::string& program) {
    return std::string("[Unit]\n") + "Description=" + serviceDisplayName + "\n" +
           "X-Vemka-Description=" + serviceDescription + "\n" + "After=network-online.target\n" +
           "Wants=network-online.target\n" + "StartLimitIntervalSec=0\n\n" + "[Service]\n" + "Type=simple\n" +
           "ExecStart=" + unitQuoted(program) + " --service\n" + "Environment=TOVREX_SERVICE_CONTEXT=1\n" +
           "Restart=on-failure\n" + "RestartSec=5\n" + "KillMode=mixed\n" + "TimeoutStopSec=15\n\n" +
           "[Install]\n" + "WantedBy=multi-user.target\n";
}

std::string runitRunScript(const std::string& program) {
    return std::string("#!/bin/sh\n# ") + serviceDisplayName + ": " + serviceDescription + "\n" +
           "exec 2>&1\n" + "export TOVREX_SERVICE_CONTEXT=1\n" + "exec " + shellQuoted(program) +
           " --service\n";
}

// The failure actions: restart after 5 s, 5 s, then 30 s; the count starts over after a day
// without a failure. A clean stop (exit 0) is no failure.
std::string runitFinishScript() {
    return "#!/bin/sh\n"
           "[ \"$1\" = 0 ] && exit 0\n"
           "now=$(date +%s)\n"
           "count=0\n"
           "last=0\n"
           "[ -r failures ] && read -r count last < failures\n"
           "case \"$count$last\" in *[!0-9]*|'') count=0; last=0 ;; esac\n"
           "[ $((now - last)) -ge 86400 ] && count=0\n"
           "count=$((count + 1))\n"
           "echo \"$count $now\" > failures\n"
           "if [ \"$count\" -le 2 ]; then sleep 5; else sleep 30; fi\n";
}

std::string uninstallEntryPath() {
    return rootPrefix() + "/usr/local/share/applications/" + serviceName + ".desktop";
}

std::string uninstallEntryText(const std::string& program, long long sizeKiB) {
    std::string text = std::string("[Desktop Entry]\n") + "Type=Application\n" +
                       "Name=" + serviceDisplayName + "\n" + "Comment=" + serviceDescription + "\n" +
                       "Exec=" + quotedArgument(program) + " --uninstall-gui\n" + "Icon=" + program + "\n" +
                       "Path=" + folderOf(program) + "\n" + "Terminal=false\n" + "NoDisplay=true\n" +
                       "X-Vemka-DisplayVersion=" + programVersion + "\n" + "X-Vemka-Publisher=Palvane PoC\n" +
                       "X-Vemka-NoModify=1\n" + "X-Vemka-NoRepair=1\n";
    if (sizeKiB >= 0) text += "X-Vemka-EstimatedSize=" + std::to_string(sizeKiB) + "\n";
    return text;
}

std::string sasPolicyPath() {
    return machineDataDir() + "/policy";
}

namespace {

constexpr char sasKey[] = "SoftwareSASGeneration=";

std::optional<uint32_t> readSasPolicy() {
    std::ifstream in(sasPolicyPath());
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(sasKey, 0) != 0) continue;
        const std::string value = line.substr(sizeof sasKey - 1);
        if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const unsigned long long number = std::stoull(value);
        if (number > 0xFFFFFFFFull) return std::nullopt;
        return static_cast<uint32_t>(number);
    }
    return std::nullopt;
}

void writeUninstallEntry(const std::string& program) {
    struct stat st {};
    const long long size = stat(program.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) / 1024 : -1;
    std::error_code ec;
    fs::create_directories(folderOf(uninstallEntryPath()), ec);
    writeFileAtomically(uninstallEntryPath(), uninstallEntryText(program, size), 0644);
}

} // namespace

void allowServiceSas() {
    const std::optional<uint32_t> value = readSasPolicy();
    uint32_t wanted = value ? *value : 1;
    if (wanted == 0) wanted = 1;
    if (wanted == 2) wanted = 3;
    if (value && wanted == *value) return;
    std::error_code ec;
    fs::create_directories(machineDataDir(), ec);
    writeFileAtomically(sasPolicyPath(), sasKey + std::to_string(wanted) + "\n", 0600);
}

bool serviceSasAllowed() {
    const std::optional<uint32_t> value = readSasPolicy();
    return value && (*value & 1u) != 0;
}

ServiceState queryService() {
    if (!isServiceInstalled()) return ServiceState::Missing;
    if (serviceBackEnd() == ServiceBackEnd::Systemd)
        return runTool({systemctl(), "--quiet", "is-active", std::string(serviceName) + ".service"}) == 0
                   ? ServiceState::Running
                   : ServiceState::Stopped;
    if (!isSupervised(runitServiceDir())) return ServiceState::Stopped;
    const std::string word = readRunitStat();
    return word == "down" ? ServiceState::Stopped : ServiceState::Running;
}

bool stopService() {
    if (queryService() != ServiceState::Running) return true;
    const std::string limit = secondsOf(serviceControlTiming().stopLimit);
    if (serviceBackEnd() == ServiceBackEnd::Systemd)
        runTool({systemctl(), "stop", std::string(serviceName) + ".service"});
    else
        runTool({systemProgram("sv"), "-w", limit, "down", runitServiceDir()});
    return queryService() != ServiceState::Running;
}

bool installService(std::string& error) {
    const ServiceBackEnd backEnd = serviceBackEnd();
    const std::string tool = backEnd == ServiceBackEnd::Systemd ? systemctl() : systemProgram("sv");
    if (tool.empty()) {
        error = errorText("OpenSCManager", ENOENT);
        return false;
    }
    const bool existed = isServiceInstalled();
    if (existed) stopService();

    const std::string target = installTargetPath();
    int code = 0;
    if (!sameFile(ownExecutablePath(), target) && !copyProgram(target, code)) {
        error = errorText("copy tovrex.exe to Program Files", code);
        return false;
    }
    const bool registered =
        backEnd == ServiceBackEnd::Systemd ? systemdRegister(target, code) : runitRegister(target, code);
    if (!registered && !existed) {
        error = errorText("CreateService", code);
        return false;
    }
    allowServiceSas();
    writeUninstallEntry(target);

    bool started = true;
    unsigned long windowsError = 0;
    if (backEnd == ServiceBackEnd::Systemd) {
        int spawnError = 0;
        const int exitCode =
            runTool({systemctl(), "start", std::string(serviceName) + ".service"}, &spawnError);
        if (exitCode != 0) {
            windowsError = toolError(exitCode, spawnError, startNotConfirmed);
            started = false;
        }
    } else {
        started = runitStart(windowsError);
    }
    if (!started) error = withWindowsError("StartService", windowsError);
    return started;
}

bool uninstallService(std::string& error) {
    std::error_code ec;
    fs::remove(uninstallEntryPath(), ec);
    const ServiceBackEnd backEnd = serviceBackEnd();
    const std::string tool = backEnd == ServiceBackEnd::Systemd ? systemctl() : systemProgram("sv");
    if (tool.empty()) {
        error = errorText("OpenSCManager", ENOENT);
        return false;
    }
    if (!isServiceInstalled()) return true;
    stopService();
    int code = 0;
    bool deleted = true;
    if (backEnd == ServiceBackEnd::Systemd) {
        runTool({systemctl(), "disable", std::string(serviceName) + ".service"});
        if (!fs::remove(serviceUnitPath(), ec) && ec) {
            code = ec.value();
            deleted = false;
        }
        runTool({systemctl(), "daemon-reload"});
    } else {
        deleted = runitDelete(code);
    }
    if (!deleted) error = errorText("DeleteService", code);
    return deleted;
}
