// The self-updater: the service runs its loop on a thread of its own and swaps the verified program in
// when the loop signals; "--check-update" runs one check from the console.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// A manual-reset event: set until reset. Its descriptor is readable while it is set, so a service
// loop waits on it in poll() beside its other descriptors. set() is async-signal-safe.
class ManualResetEvent {
public:
    ManualResetEvent();
    ~ManualResetEvent();
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    int fd() const { return fd_; }
    void set();
    void reset();
    bool isSet() const;
    // True as soon as it is set; false when timeout passes first.
    bool waitFor(std::chrono::milliseconds timeout) const;

private:
    int fd_ = -1;
};

// The two events handed to the updater, owned by the service.
struct UpdaterSignals {
    ManualResetEvent& restart; // set by the updater after a verified download
    ManualResetEvent& stop;    // set when the service stops; the updater then ends
};

// The files an update touches: the running program and, beside it, "tovrex.new" and "tovrex.old".
struct UpdateFiles {
    std::string program;
    std::string folder;
    std::string newProgram() const { return folder + "/tovrex.new"; }
    std::string oldProgram() const { return folder + "/tovrex.old"; }
};
UpdateFiles runningProgramFiles();

// The loop's waits, the trial run's limit and the files; tests shorten the times and point the files
// into a folder of their own.
struct UpdaterConfig {
    std::chrono::milliseconds firstWait{120000};     // after the service starts
    std::chrono::milliseconds checkPeriod{21600000}; // between checks
    std::chrono::milliseconds trialRunLimit{15000};  // "--version" of the new program
    std::optional<UpdateFiles> files;                // none: the running program's
};

// The digest a version reply announces: the "sha256" string of an object (other keys are ignored),
// 64 hexadecimal digits. None for any other reply.
std::optional<std::string> announcedDigest(std::string_view reply);

// One check: true only when a new program was downloaded, verified and proved to start; it is then
// left as "tovrex.new". The texts of each step are appended to result. The trial run ends with the
// calling thread, and with stop when given.
bool checkForUpdate(const std::string& server, std::string& result);
bool checkForUpdate(const std::string& server, std::string& result, const UpdateFiles& files,
                    std::chrono::milliseconds trialRunLimit, const ManualResetEvent* stop = nullptr);

// Checks at the loop's times with a fresh machine-wide settings load and logs each result to
// "update.log"; after a verified download it sets the restart event and ends.
void runUpdateLoop(const UpdaterSignals& signals, const UpdaterConfig& config = {});
// runUpdateLoop on a detached thread, which holds the events as long as it runs.
void startUpdater(std::shared_ptr<ManualResetEvent> restart, std::shared_ptr<ManualResetEvent> stop,
                  UpdaterConfig config = {});

// Puts "tovrex.new" in place of the running program. A program stays on disk at every moment: the
// old one is kept as "tovrex.old" and comes back when the new one cannot be put in place.
bool swapInUpdate(std::string& result);
bool swapInUpdate(std::string& result, const UpdateFiles& files);

// Deletes "tovrex.old" and "tovrex.new" beside the program, and the temporary files that writing
// them or installing the program leaves when it is cut short (regular files of exactly those names
// only); results are not looked at.
void removeUpdateLeftovers();
void removeUpdateLeftovers(const UpdateFiles& files);

// One entry in "update.log" of the machine data folder. Failures are silent.
void appendUpdateLog(const std::string& text);
void appendUpdateLog(const std::string& text, const std::string& logPath);
std::string updateLogPath();
