#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

// What the entry hands to the windows.
struct GuiCallbacks {
    std::function<void(const std::string& server)> startAdhoc;
    std::function<nlohmann::json(const std::string& server, const nlohmann::json& request)> enroll;
};

int runInstallWindow(const std::string& server, GuiCallbacks& callbacks);
// Ends the process when its window loop ends.
[[noreturn]] void runLauncherWindow(const std::string& server, GuiCallbacks& callbacks, bool adhocGui);
int uninstallFromGui();

// Window status, from any thread.
void setAdhocCredentials(const std::string& id, const std::string& password);
void setGuiStatus(const std::string& text);

// Yes/no box on the console session's display: 1 yes, 0 no, -1 no answer or failure.
int askConsoleUser(const std::string& text, int timeoutSeconds);
