#include "app/entry.h"

#include "app/console.h"
#include "app/log.h"
#include "app/options.h"
#include "app/settings.h"
#include "input/input.h"
#include "platform/fileop/worker.h"
#include "platform/platform.h"
#include "rtc/rtc.h"
#include "service/service.h"
#include "signal/signal.h"
#include "tools/chat/chat.h"
#include "ui/ui.h"
#include "update/update.h"
#include "video/video.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

void say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void reportSaveFailure(SettingsScope scope) {
    say("無法寫入設定：" + settingsPath(scope) + "\n");
}

// saveSettings, and the console is told where a file that could not be read was kept.
bool saveAndSay(const Settings& settings, SettingsScope scope) {
    std::string aside;
    const bool saved = saveSettings(settings, scope, &aside);
    if (!aside.empty()) say("原本的設定檔無法讀取，已移到：" + aside + "\n");
    return saved;
}

// No controlling terminal and no arguments: started from a file manager rather than a shell.
bool startedWithoutConsole() {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return true;
    ::close(fd);
    return false;
}

// The session the agent was started in (given by the service, as text: logind ids such as "c2" are
// no numbers); 4294967295 (0xFFFFFFFF) when unknown.
std::string activeConsoleSessionId() {
    const char* id = std::getenv("XDG_SESSION_ID");
    return id && *id ? std::string(id) : std::string("4294967295");
}

// The connect loop is the one mode that makes peer connections: only it starts the engine. Without
// the engine the host still serves viewers through the server's relay.
int runHostWithEngine(Options& options) {
    try {
        rtc::initEngine();
    } catch (const std::exception& e) {
        logLine(std::string("[webrtc] ") + e.what());
    }
    return runHost(options);
}

void hostThread(Options* options) {
    try {
        runHostWithEngine(*options);
    } catch (const std::exception& e) {
        logLine(std::string("[signal] host run ended: ") + e.what());
    } catch (...) {
        logLine("[signal] host run ended");
    }
}

// The record the windows and the background run share; it lives until the process ends.
Options& mainOptions() {
    static Options* options = new Options();
    return *options;
}

void startHostInBackground(const std::string& server) {
    Options& options = mainOptions();
    options.server = server;
    options.adhoc = true;
    options.ask = true;
    std::thread(hostThread, &options).detach();
}

std::string windowServer(const Options& options) {
    std::string server = options.server;
    if (server.empty()) server = readPresetServer();
    if (server.empty()) {
        Settings record;
        if (!loadSettings(record, SettingsScope::Machine) || record.server.empty())
            loadSettings(record, SettingsScope::User);
        server = record.server;
    }
    return server;
}

int runWindows(Options& options) {
    const std::string tempDir = privateTempDir();
    if (!tempDir.empty()) redirectOutputToLogFile(tempDir + "/tovrex-gui.log");
    options.windowed = true;
    const std::string server = normalizeServerUrl(windowServer(options));
    GuiCallbacks callbacks;
    callbacks.startAdhoc = [](const std::string& url) { startHostInBackground(url); };
    callbacks.enroll = [&options](const std::string& url, const nlohmann::json& request) {
        return enrollFromOptions(options, url, request);
    };
    if (options.installGui) return runInstallWindow(server, callbacks);
    runLauncherWindow(server, callbacks, options.adhocGui);
}

int runTerminalSwitches(const Options& options) {
    SettingsScope scope = SettingsScope::User;
    if (!hasConfigDir() && isServiceInstalled()) {
        if (!isProcessElevated()) {
            say("這台電腦安裝了 Palvane 服務，請以系統管理員身分執行這個指令。\n");
            return 1;
        }
        scope = SettingsScope::Machine;
    }
    Settings s;
    // A file that is there but cannot be read may hold an enrolment: never replace it with defaults.
    if (readSettings(s, scope) == SettingsLoad::Unreadable) {
        say("無法讀取設定：" + settingsPath(scope) + "\n");
        return 1;
    }
    if (options.enableTerminal >= 0) s.allowTerminal = options.enableTerminal == 1;
    if (options.enableTerminalAdmin >= 0) s.allowTerminalAdmin = options.enableTerminalAdmin == 1;
    if (!saveAndSay(s, scope)) {
        reportSaveFailure(scope);
        return 1;
    }
    say(std::string("遠端終端機：") + (s.allowTerminal ? "允許" : "關閉") + "；系統管理員模式：" +
        (s.allowTerminal && s.allowTerminalAdmin ? "允許" : "關閉") + "（" + settingsPath(scope) +
        "，立即生效）。\n");
    return 0;
}

int runForget() {
    if (!deleteSettingsFile(SettingsScope::User)) {
        say("無法刪除這台電腦的 tovrex 設定：" + settingsPath(SettingsScope::User) + "\n");
        return 1;
    }
    say("已刪除這台電腦的 tovrex 設定。\n");
    return 0;
}

int runUninstallService(const Options& options) {
    if (!isProcessElevated()) {
        say("請在 tovrex.exe 按右鍵 →「以系統管理員身分執行」。\n");
        waitForEnter();
        return 1;
    }
    std::string error;
    const bool removed = uninstallService(error);
    if (removed)
        say("已移除 Windows 服務。這台電腦在帳號清單中的項目仍保留，可在網頁上移除。\n");
    else
        say("移除失敗：" + error + "\n");
    if (!options.agent) waitForEnter();
    return removed ? 0 : 1;
}

// -1 to go on; else the exit code.
int prepareMachineWide(Options& options) {
    options.settingsScope = SettingsScope::Machine;
    const std::string dataDir = machineDataDir();
    if (!dataDir.empty()) createDirectories(dataDir, 0700);
    if (options.agent) {
        redirectOutputToLogFile(dataDir + "/agent.log");
        startAgentStopWatcher();
        logLine("---- agent started (session " + activeConsoleSessionId() + ")");
        return -1;
    }
    if (!isProcessElevated()) {
        say("安裝服務需要系統管理員權限：請在 tovrex.exe 按右鍵 →「以系統管理員身分執行」，\n"
            "或在系統管理員 PowerShell 執行 tovrex.exe --install-service\n");
        waitForEnter();
        return 1;
    }
    protectDataFolder(dataDir);
    Settings machine;
    loadSettings(machine, SettingsScope::Machine);
    if (!machine.enrolled()) {
        Settings user;
        loadSettings(user, SettingsScope::User);
        if (user.enrolled() && (options.server.empty() || options.server == user.server)) {
            if (saveAndSay(user, SettingsScope::Machine))
                say("沿用這台電腦原本的設定：" + user.name + "（ID " + user.id + "）\n");
            else
                reportSaveFailure(SettingsScope::Machine);
        }
    }
    return -1;
}

int runAgent(Options& options, Settings& s) {
    loadSettings(s, options.settingsScope);
    if (s.server.empty()) {
        say("agent: not configured - run tovrex.exe --install-service as administrator\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(60000));
        return 1;
    }
    options.server = s.server;
    if (s.enrolled()) {
        options.id = s.id;
        options.token = s.token;
        options.name = s.name;
    }
    if (s.askConsent) options.ask = true;
    return -1;
}

// A host that declined to join still comes online, with a temporary ID: the server goes into the
// machine-wide settings when they have none. A record that has one (an enrolment on another server)
// is never replaced, nor is one that cannot be read.
void keepServerForTheService(const Settings& s) {
    Settings machine;
    const SettingsLoad load = readSettings(machine, SettingsScope::Machine);
    if (s.server.empty() || load == SettingsLoad::Unreadable || !machine.server.empty()) return;
    machine.server = s.server;
    if (!saveAndSay(machine, SettingsScope::Machine)) reportSaveFailure(SettingsScope::Machine);
}

int runInstallation(const Settings& s) {
    say("\n安裝 Windows 服務...\n");
    keepServerForTheService(s);
    if (!s.enrolled()) say("注意：這台電腦沒有加入帳號，服務模式只能用臨時 ID（每次開機會變）。\n");
    std::string error;
    installService(error);
    if (error.empty())
        say("完成！「Palvane 被控端」服務已安裝並啟動，開機自動上線。\n"
            "現在可以操作系統管理員視窗、UAC 提示與登入畫面。這個視窗可以關閉了。\n");
    else
        say("安裝失敗：" + error + "\n");
    waitForEnter();
    return error.empty() ? 0 : 1;
}

} // namespace

int prepareConsoleRun(Options& options, Settings& s, const ConsoleEnroll& enroll) {
    const SettingsScope scope = options.settingsScope;
    loadSettings(s, scope);
    if (!options.server.empty() && options.server != normalizeServerUrl(s.server)) {
        Settings fresh;
        fresh.server = options.server;
        s = fresh;
    }
    if (s.server.empty() || options.setup) {
        say("tovrex 初次設定\n");
        const std::string hint = s.server.empty() ? std::string() : " [" + s.server + "]";
        const std::string answer = promptLine("  伺服器網址（例如 remote.example.com）" + hint + "：");
        if (!answer.empty()) s.server = normalizeServerUrl(answer);
        if (s.server.empty()) {
            say("需要伺服器網址。\n");
            waitForEnter();
            return 1;
        }
        s.id.clear();
        s.token.clear();
        if (!saveAndSay(s, scope)) reportSaveFailure(scope);
    }
    options.server = s.server;
    if (!s.enrolled()) {
        const std::string answer = promptLine("要把這台電腦加入你的帳號嗎？(Y/n)：");
        if (answer.empty() || answer[0] == 'y' || answer[0] == 'Y') {
            if (enroll(options, s)) {
                if (!saveAndSay(s, scope)) reportSaveFailure(scope);
            } else {
                say("未加入帳號，這次先用臨時 ID + 密碼。之後可執行 tovrex --setup 再加入。\n");
            }
        }
    }
    if (s.enrolled()) {
        options.id = s.id;
        options.token = s.token;
        options.name = s.name;
    }
    return -1;
}

void applyProcessOptions(const Options& options) {
    setConfigDir(options.configDir);
    setDryInput(options.dryInput);
}

int runMain(int argc, char** argv) {
    // Writes to a closed socket or pipe report an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Per-monitor DPI awareness has no counterpart here: the windows scale themselves. "--chat-ui" is
    // a window mode of the program file, taken before this.
    if (argc >= 2 && std::strcmp(argv[1], fileop::modeSwitch) == 0) return fileop::runFileHelper();
    setChatWindowProgram(ownExecutablePath());

    setConsoleUtf8();
    Options& options = mainOptions();
    options = parseArgs(argc, argv);
    applyProcessOptions(options);
    if (!options.logFile.empty()) redirectOutputToLogFile(options.logFile);
    if (options.bench >= 1) return runBenchmark(options, options.bench);
    rtc::setLogSink(logLine);

    if (options.checkUpdate) {
        std::string result;
        const bool updated = checkForUpdate(options.server, result);
        say(result);
        return updated ? 0 : 2;
    }
    if (options.uninstallGui) return uninstallFromGui();

    bool doubleClick = false;
    if (argc == 1 && startedWithoutConsole()) {
        Settings user;
        doubleClick = !loadSettings(user, SettingsScope::User) || !user.enrolled() || isServiceInstalled();
    }
    if (options.gui || options.adhocGui || options.installGui || doubleClick) return runWindows(options);

    if (options.enableTerminal >= 0 || options.enableTerminalAdmin >= 0) return runTerminalSwitches(options);
    if (options.forget) return runForget();
    if (options.service) return runServiceDispatcher();
    if (options.uninstallService) return runUninstallService(options);

    const bool machine = options.installService || options.agent;
    if (machine) {
        const int code = prepareMachineWide(options);
        if (code >= 0) return code;
    } else if (!options.adhoc && !hasConfigDir() && isServiceInstalled()) {
        say("這台電腦已安裝 Palvane 服務，開機就會自動上線，不需要再執行 tovrex.exe。\n"
            "  重新設定：以系統管理員執行 tovrex.exe --install-service --setup\n"
            "  移除服務：以系統管理員執行 tovrex.exe --uninstall-service\n"
            "  臨時分享（不經帳號）：tovrex.exe --adhoc --server 你的伺服器\n");
        waitForEnter();
        return 0;
    }

    Settings s;
    if (options.agent) {
        const int code = runAgent(options, s);
        if (code >= 0) return code;
    } else if (!options.adhoc) {
        const int code = prepareConsoleRun(options, s, enrollInConsole);
        if (code >= 0) return code;
    }
    if (options.installService) return runInstallation(s);
    return runHostWithEngine(options);
}
