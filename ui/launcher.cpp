// The launcher and its temporary session: the window is drawn by the window mode ("launcher", see
// ui_protocol.h); every text, every decision and the order of things are made here, on the thread
// that called runLauncherWindow. The host's threads only leave news for it (setAdhocCredentials,
// setGuiStatus) and wake it.
#include "ui/launcher.h"
#include "app/log.h"
#include "app/settings.h"
#include "platform/elevate.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "service/service.h"
#include "ui/ui.h"
#include "ui/ui_client.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <vector>

using nlohmann::json;

namespace {

const std::string waitingText = "已上線，等待對方連線";
const std::string copyText = "📋 複製";
const std::string copiedText = "✓ 已複製";
constexpr std::chrono::seconds copiedShownFor{2};
// The field is read as a 512-unit buffer reads it.
constexpr std::size_t maxFieldUnits = 511;

// What the host's threads leave for the window; launcherProgram is the window's, set while it is open.
std::mutex guiMutex;
std::string adhocId;
std::string adhocPassword;
std::string adhocStatus = "正在連到伺服器…";
UiProgram* launcherProgram = nullptr;

constexpr int64_t launcherWindow = 1;
constexpr int64_t serverBox = 2;

void wakeWindow() {
    if (launcherProgram) launcherProgram->wake();
}

std::string shownOrEllipsis(const std::string& text) {
    return text.empty() ? "…" : text;
}

class Launcher {
public:
    Launcher(UiProgram& program, std::string server, GuiCallbacks& callbacks)
        : program(program), guiServer(std::move(server)), field(serverEditText(guiServer)),
          callbacks(callbacks) {}

    bool show(bool serviceInstalled, bool elevated) {
        return program.send(
            {{"op", "show"},
             {"window", launcherWindow},
             {"kind", "launcher"},
             {"title", "Palvane"},
             {"width", 460},
             {"height", 324},
             {"page", "launcher"},
             {"removeShown", serviceInstalled},
             {"elevateShown", !elevated},
             {"heading", "Palvane 被控端"},
             {"subtitle", "讓別人從瀏覽器協助操作這台電腦"},
             {"serverLabel", "伺服器"},
             {"server", field},
             {"once", "只用這一次\n不安裝。顯示 ID 與密碼給對方，關掉視窗就結束。"},
             {"install", serviceInstalled
                             ? "重新設定這台電腦（已安裝）\n換帳號、改「連線前要同意」等設定。"
                             : "安裝到這台電腦\n開機自動上線，加入你的帳號（需要系統管理員同意）。"},
             {"remove", "從這台電腦移除"},
             {"hint", "把下面的 ID 與密碼告訴要協助你的人："},
             {"idLabel", "ID"},
             {"id", "…"},
             {"passwordLabel", "密碼"},
             {"password", "…"},
             {"status", ""},
             {"note", "有人要連線時，會先跳出視窗問你是否允許。關閉這個視窗就停止被連線。"},
             {"elevate", "以系統管理員身分重新開啟"},
             {"end", "結束"},
             {"copy", copyText}});
    }

    // Until the window closes, the program goes, or the process is to end for an elevated copy.
    void run(bool autoStart) {
        UiEvent event;
        for (;;) {
            const auto deadline =
                copiedUntil.value_or(std::chrono::steady_clock::now() + std::chrono::hours(24));
            switch (program.next(event, deadline)) {
            case UiProgram::Wait::Ended:
                return;
            case UiProgram::Wait::Woken:
                if (inSession) refresh();
                break;
            case UiProgram::Wait::TimedOut:
                if (copiedUntil && std::chrono::steady_clock::now() >= *copiedUntil) {
                    copiedUntil.reset();
                    set("copy", copyText);
                }
                break;
            case UiProgram::Wait::Event:
                if (event.event == "shown" && event.window == launcherWindow && autoStart) {
                    autoStart = false;
                    useOnce(); // exactly as if the button had been pressed
                } else if (!handle(event)) {
                    return;
                }
                break;
            }
        }
    }

private:
    void set(const std::string& control, const std::string& text) {
        program.send({{"op", "set"}, {"window", launcherWindow}, {"control", control}, {"text", text}});
    }

    // False when the window is to go.
    bool handle(const UiEvent& event) {
        if (event.window == serverBox) {
            if (event.event == "click" || event.event == "close") {
                program.send({{"op", "close"}, {"window", serverBox}});
                boxOpen = false;
                set("focus", "server");
            }
            return true;
        }
        if (event.window != launcherWindow) return true;
        if (event.event == "close" || event.event == "error") return false;
        if (event.event == "text" && event.control == "server") {
            const std::u16string units = utf8ToUtf16(event.text);
            field = units.size() > maxFieldUnits ? utf16ToUtf8(units.substr(0, maxFieldUnits)) : event.text;
            return true;
        }
        if (event.event == "copied") {
            set("copy", copiedText);
            copiedUntil = std::chrono::steady_clock::now() + copiedShownFor;
            return true;
        }
        if (event.event != "click" || boxOpen) return true;
        const std::string& control = event.control;
        if (control == "once" && !inSession) useOnce();
        if (control == "install" && !inSession) {
            std::vector<std::string> arguments = {"--install-gui"};
            const std::string server = normalizeServerUrl(trimBlanks(field));
            if (!server.empty()) arguments.insert(arguments.end(), {"--server", server});
            if (restartElevated(arguments) == Elevation::Started) return false;
        }
        if (control == "remove" && !inSession && restartElevated({"--uninstall-gui"}) == Elevation::Started)
            return false;
        // The elevated copy takes over the session: this host ends with the window.
        if (control == "elevate" && inSession &&
            restartElevated({"--adhoc-gui", "--server", guiServer}) == Elevation::Started)
            return false;
        if (control == "end") return false;
        if (control == "copy" && inSession) copy();
        return true;
    }

    void useOnce() {
        guiServer = normalizeServerUrl(trimBlanks(field));
        if (guiServer.empty()) {
            boxOpen = program.send({{"op", "show"},
                                    {"window", serverBox},
                                    {"kind", "message"},
                                    {"owner", launcherWindow},
                                    {"icon", "info"},
                                    {"title", "Palvane"},
                                    {"text", "請輸入伺服器網址（例如 remote.example.com）。"}});
            return;
        }
        inSession = true;
        set("heading", "只用這一次");
        set("title", "Palvane - 臨時連線");
        set("page", "session");
        refresh();
        callbacks.startAdhoc(guiServer);
    }

    // Copied out first: a program slow to read must never hold up the host's threads.
    void refresh() {
        std::string id, password, status;
        {
            std::lock_guard lock(guiMutex);
            id = adhocId;
            password = adhocPassword;
            status = adhocStatus;
        }
        set("id", shownOrEllipsis(formatIdGroups(id)));
        set("password", shownOrEllipsis(password));
        set("status", status);
    }

    void copy() {
        std::string text;
        {
            std::lock_guard lock(guiMutex);
            if (adhocId.empty() || adhocPassword.empty()) return;
            text = credentialsText(adhocId, adhocPassword);
        }
        set("clipboard", text);
    }

    UiProgram& program;
    std::string guiServer;
    std::string field; // the server field as it last read
    GuiCallbacks& callbacks;
    bool inSession = false;
    bool boxOpen = false;
    std::optional<std::chrono::steady_clock::time_point> copiedUntil;
};

void runWindow(const std::string& server, GuiCallbacks& callbacks, bool adhocGui) {
    const auto session = sessionForWindows();
    std::unique_ptr<UiProgram> program = session ? UiProgram::start(*session) : nullptr;
    if (!program) {
        logLine("[ui] the launcher window could not be shown");
        return;
    }
    Launcher launcher(*program, server, callbacks);
    if (!launcher.show(isServiceInstalled(), isProcessElevated())) {
        logLine("[ui] the launcher window could not be shown");
        return;
    }
    {
        std::lock_guard lock(guiMutex);
        launcherProgram = program.get();
    }
    launcher.run(adhocGui);
    std::lock_guard lock(guiMutex);
    launcherProgram = nullptr;
}

} // namespace

std::string serverEditText(const std::string& server) {
    return server.rfind("wss://", 0) == 0 ? server.substr(6) : server;
}

std::string trimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string formatIdGroups(const std::string& id) {
    const std::u16string units = utf8ToUtf16(id);
    std::u16string grouped;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (i > 0 && i % 3 == 0) grouped += u' ';
        grouped += units[i];
    }
    return utf16ToUtf8(grouped);
}

std::string credentialsText(const std::string& id, const std::string& password) {
    return "ID：" + formatIdGroups(id) + "\r\n密碼：" + password;
}

void runLauncherWindow(const std::string& server, GuiCallbacks& callbacks, bool adhocGui) {
    runWindow(server, callbacks, adhocGui);
    // The window's end is the process's: a temporary host and its viewer end with it.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

void setAdhocCredentials(const std::string& id, const std::string& password) {
    std::lock_guard lock(guiMutex);
    adhocId = id;
    adhocPassword = password;
    adhocStatus = waitingText;
    wakeWindow();
}

void setGuiStatus(const std::string& text) {
    std::lock_guard lock(guiMutex);
    adhocStatus = text;
    wakeWindow();
}
