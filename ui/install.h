// The install form's logic, kept in the host: what the form shows, what a press of its install
// button checks, and the install itself on a worker thread. The window mode only draws the form.
#pragma once

#include "app/settings.h"
#include "ui/ui.h"

#include <mutex>
#include <optional>
#include <string>
#include <thread>

// The enrolment the form works with, and the server it was given.
struct InstallContext {
    std::string guiServer;
    Settings guiSettings;

    // An enrolment on exactly this server is kept when no code is entered.
    bool enrolledOn(const std::string& server) const {
        return guiSettings.enrolled() && guiSettings.server == server;
    }
};

// What the form shows when it opens.
struct InstallForm {
    std::string server; // as the server field shows it
    std::string explanation;
    std::string name;
    bool nameEnabled = true;
    bool askConsent = false;
    bool focusInstall = false; // else the code field
};

// Reads the machine-wide and the user's settings into the context and says what the form shows.
InstallForm fillInstallForm(InstallContext& context);

// What the person left in the form.
struct InstallFields {
    std::string server;
    std::string code;
    std::string name;
    bool askConsent = false;
};

struct InstallRequest {
    std::string server; // normalised
    std::string code;   // six digits, or empty with keepEnrolment
    std::string name;
    bool askConsent = false;
    bool keepEnrolment = false;
};

// A request for the worker, or the message for the result line.
struct InstallCheck {
    std::optional<InstallRequest> request;
    std::string message;
    bool focusCode = false;
};
InstallCheck checkInstallForm(const InstallContext& context, const InstallFields& fields);

using EnrollFunction = decltype(GuiCallbacks::enroll);

struct InstallOutcome {
    bool ok = false;
    std::string text; // the result line
};
// Enrols (unless the enrolment is kept), saves the settings machine-wide in their protected folder
// and installs the service. guiSettings is what a kept enrolment keeps.
InstallOutcome runInstall(const InstallRequest& request, const Settings& guiSettings,
                          const EnrollFunction& enroll);

// runInstall on a thread of its own, one at a time. The window thread takes the outcome as its own
// value; the worker is always waited for, so the form never ends halfway through an install.
class InstallWorker {
public:
    InstallWorker() = default;
    ~InstallWorker() { wait(); }
    InstallWorker(const InstallWorker&) = delete;
    InstallWorker& operator=(const InstallWorker&) = delete;

    // False when no thread could be started (nothing runs then).
    bool start(InstallRequest request, Settings guiSettings, EnrollFunction enroll);
    bool running() const { return thread.joinable(); }
    // The outcome once the work is done, once; nothing while it runs.
    std::optional<InstallOutcome> take();
    void wait();

private:
    std::thread thread;
    std::mutex mutex;
    std::optional<InstallOutcome> outcome;
};
