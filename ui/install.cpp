// "--install-gui": the install form (a window of the window mode), its checks and the install worker.
#include "ui/install.h"
#include "app/json.h"
#include "app/log.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "service/service.h"
#include "ui/boxes.h"
#include "ui/launcher.h"
#include "ui/ui_client.h"

#include <chrono>
#include <system_error>

using nlohmann::json;

namespace {

constexpr int64_t formWindow = 1;
// How often the window thread looks whether the worker is done while the person does nothing.
constexpr std::chrono::milliseconds workerPoll{50};

// What the form's fields hold at most; the host does not count on the window to keep to it.
constexpr std::size_t codeCharacters = 6;
constexpr std::size_t maxNameCharacters = 60;

// The text up to its count-th character (a UTF-8 sequence counts once).
std::string firstCharacters(const std::string& text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen++ == count) return text.substr(0, i);
    }
    return text;
}

Settings loaded(SettingsScope scope) {
    Settings settings;
    if (!loadSettings(settings, scope)) settings = Settings{};
    return settings;
}

InstallOutcome failed(const std::string& text) {
    return {false, text};
}

// The enrolment exchange and its reply, read as outside JSON: any other form is a failed pairing.
bool enrollInto(Settings& s, const InstallRequest& request, const EnrollFunction& enroll,
                std::string& failure) {
    json reply;
    try {
        reply = enroll(request.server, {{"type", "enroll"}, {"code", request.code}, {"name", request.name}});
    } catch (const std::exception& e) {
        logLine("[install] the enrolment exchange failed: " + logSafe(e.what()));
    }
    failure = "unknown error";
    if (!reply.is_object()) return false;
    try {
        if (readString(reply, "type") != "enrolled") {
            failure = readString(reply, "message", failure);
            return false;
        }
        const std::string id = readString(reply, "id");
        const std::string token = readString(reply, "token");
        const std::string name = readString(reply, "name", request.name);
        // Saved without them the computer would look installed and never be reachable.
        if (id.empty() || token.empty()) {
            failure = "伺服器的回覆不完整（缺少裝置 ID 或權杖）";
            return false;
        }
        s.id = id;
        s.token = token;
        s.name = name;
        return true;
    } catch (const BadField&) {
        return false;
    }
}

} // namespace

InstallForm fillInstallForm(InstallContext& context) {
    const Settings machine = loaded(SettingsScope::Machine);
    const Settings user = loaded(SettingsScope::User);
    context.guiSettings = machine.enrolled() ? machine : user.enrolled() ? user : Settings{};
    const Settings& shown = context.guiSettings;
    if (context.guiServer.empty()) context.guiServer = shown.server;

    InstallForm form;
    form.server = serverEditText(context.guiServer);
    form.name = shown.enrolled() ? shown.name : computerName();
    if (context.enrolledOn(context.guiServer)) {
        form.explanation = "這台電腦已經加入帳號（名稱「" + shown.name + "」，ID " +
                           formatIdGroups(shown.id) + "）。配對碼可以留空，沿用原本的設定。";
        form.nameEnabled = false;
    } else {
        form.explanation = "在網頁登入帳號後，按「＋ 加入新電腦」取得 6 位數配對碼（10 分鐘內有效）。";
    }
    // The service reads the machine-wide switch, whichever enrolment the form shows.
    form.askConsent = machine.askConsent;
    form.focusInstall = shown.enrolled();
    return form;
}

InstallCheck checkInstallForm(const InstallContext& context, const InstallFields& fields) {
    InstallRequest request;
    request.server = normalizeServerUrl(trimBlanks(fields.server));
    request.name = trimBlanks(firstCharacters(fields.name, maxNameCharacters));
    for (char c : firstCharacters(fields.code, codeCharacters))
        if (c >= '0' && c <= '9') request.code += c;
    request.askConsent = fields.askConsent;
    request.keepEnrolment = request.code.empty() && context.enrolledOn(request.server);

    InstallCheck check;
    if (request.server.empty()) {
        check.message = "請輸入伺服器網址。";
        return check;
    }
    if (!request.keepEnrolment && request.code.size() != 6) {
        check.message = "請輸入網頁上顯示的 6 位數配對碼。";
        check.focusCode = true;
        return check;
    }
    if (request.name.empty()) request.name = computerName();
    check.request = std::move(request);
    return check;
}

InstallOutcome runInstall(const InstallRequest& request, const Settings& guiSettings,
                          const EnrollFunction& enroll) {
    Settings s;
    if (request.keepEnrolment) {
        s = guiSettings;
    } else {
        std::string failure;
        if (!enrollInto(s, request, enroll, failure)) {
            logLine("[install] pairing failed: " + logSafe(failure));
            return failed("配對失敗：" + failure);
        }
    }
    s.server = request.server;
    s.askConsent = request.askConsent;

    const std::string folder = machineDataDir();
    createDirectories(folder, 0700);
    protectDataFolder(folder);
    if (!saveSettings(s, SettingsScope::Machine)) {
        logLine("[install] the machine-wide settings could not be saved");
        return failed("無法儲存設定。");
    }
    std::string error;
    if (!installService(error)) {
        logLine("[install] the service could not be installed: " + logSafe(error));
        return failed("安裝服務失敗：" + error);
    }
    logLine("[install] installed as " + logSafe(s.name));
    return {true, "完成！「" + s.name + "」已安裝，開機會自動上線，網頁的電腦清單裡就看得到它。"};
}

bool InstallWorker::start(InstallRequest request, Settings guiSettings, EnrollFunction enroll) {
    if (running()) return false;
    outcome.reset();
    try {
        thread = std::thread([this, request = std::move(request), guiSettings = std::move(guiSettings),
                              enroll = std::move(enroll)] {
            InstallOutcome result = failed("安裝失敗。");
            guarded("[install]", [&] { result = runInstall(request, guiSettings, enroll); });
            std::lock_guard lock(mutex);
            outcome = std::move(result);
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

std::optional<InstallOutcome> InstallWorker::take() {
    std::optional<InstallOutcome> done;
    {
        std::lock_guard lock(mutex);
        done.swap(outcome);
    }
    if (done) wait();
    return done;
}

void InstallWorker::wait() {
    if (thread.joinable()) thread.join();
}

namespace {

// The form on the screen: the window thread's side of it.
class InstallWindow {
public:
    InstallWindow(UiProgram& program, InstallContext& context, const GuiCallbacks& callbacks)
        : program(program), context(context), callbacks(callbacks) {}

    bool show(const InstallForm& form) {
        fields = {form.server, "", form.name, form.askConsent};
        return program.send({{"op", "show"},
                             {"window", formWindow},
                             {"kind", "install"},
                             {"title", "Palvane - 安裝"},
                             {"heading", "安裝到這台電腦"},
                             {"serverLabel", "伺服器"},
                             {"server", form.server},
                             {"explanation", form.explanation},
                             {"codeLabel", "配對碼"},
                             {"nameLabel", "電腦名稱"},
                             {"name", form.name},
                             {"consentLabel", "每次連線前，要先經過這台電腦前面的人同意"},
                             {"consent", form.askConsent},
                             {"installLabel", "安裝"},
                             {"cancelLabel", "取消"},
                             {"enabled", editable()},
                             {"focus", form.focusInstall ? "install" : "code"}});
    }

    // Runs until the form is closed; true once it showed a success.
    bool run() {
        for (;;) {
            UiEvent event;
            const auto wait = program.next(event, std::chrono::steady_clock::now() + workerPoll);
            if (auto outcome = worker.take()) showOutcome(*outcome);
            if (wait == UiProgram::Wait::Ended) break;
            if (wait != UiProgram::Wait::Event || event.window != formWindow) continue;
            if (event.event == "error") break;
            if (event.event == "close") {
                if (worker.running())
                    logLine("[install] the form was closed during the install: waiting for it");
                break;
            }
            if (event.event == "text") onText(event);
            if (event.event == "check" && event.control == "consent") fields.askConsent = event.checked;
            if (event.event != "click" || worker.running()) continue;
            if (event.control == "install" && !succeeded)
                onInstallClicked();
            else if (event.control == "install" || event.control == "cancel")
                break;
        }
        program.send({{"op", "close"}, {"window", formWindow}});
        // An install that was under way when the form went is finished, not cut off halfway.
        worker.wait();
        return succeeded;
    }

private:
    // The inputs that take input while the form is being edited.
    std::string editable() const {
        return context.enrolledOn(context.guiServer) ? "server code consent install cancel"
                                                     : "server code name consent install cancel";
    }

    void onText(const UiEvent& event) {
        if (event.control == "server") fields.server = event.text;
        if (event.control == "code") fields.code = event.text;
        if (event.control == "name") fields.name = event.text;
    }

    void setControl(const std::string& control, const std::string& text) {
        program.send({{"op", "set"}, {"window", formWindow}, {"control", control}, {"text", text}});
    }

    void showResult(const std::string& text) {
        setControl("resultColour", succeeded ? "green" : "red");
        setControl("result", text);
    }

    void onInstallClicked() {
        InstallCheck check = checkInstallForm(context, fields);
        if (!check.request) {
            logLine(check.focusCode ? "[install] the form asks for the pairing code"
                                    : "[install] the form asks for the server");
            showResult(check.message);
            if (check.focusCode) setControl("focus", "code");
            return;
        }
        const bool keep = check.request->keepEnrolment;
        setControl("enabled", "");
        showResult(keep ? "安裝中…" : "向伺服器確認配對碼…");
        logLine(keep ? "[install] installing with the kept enrolment" : "[install] pairing with the server");
        if (!worker.start(std::move(*check.request), context.guiSettings, callbacks.enroll)) {
            logLine("[install] no thread for the install");
            showOutcome(failed("無法開始安裝，請再試一次。"));
        }
    }

    void showOutcome(const InstallOutcome& outcome) {
        succeeded = outcome.ok;
        showResult(outcome.text);
        if (succeeded) {
            setControl("install", "關閉");
            setControl("enabled", "install");
            setControl("hidden", "cancel");
        } else {
            setControl("enabled", editable());
        }
        logLine(succeeded ? "[install] the form shows the success" : "[install] the form shows the failure");
    }

    UiProgram& program;
    InstallContext& context;
    const GuiCallbacks& callbacks;
    InstallFields fields;
    InstallWorker worker;
    bool succeeded = false;
};

} // namespace

int runInstallWindow(const std::string& server, GuiCallbacks& callbacks) {
    if (!isProcessElevated()) {
        messageBox("Palvane", "安裝需要系統管理員權限。", "warning");
        return 1;
    }
    InstallContext context;
    context.guiServer = server;
    const InstallForm form = fillInstallForm(context);
    const auto session = sessionForWindows();
    auto program = session ? UiProgram::start(*session) : nullptr;
    if (!program) {
        logLine("[install] no window can be shown on the console");
        return 1;
    }
    InstallWindow window(*program, context, callbacks);
    if (!window.show(form)) return 1;
    return window.run() ? 0 : 1;
}
