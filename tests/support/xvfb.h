// A private Xvfb for one test process. Tests run in parallel, so the server picks its own free
// display number (-displayfd) and a start that loses a race for a number is tried again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

// A display number that no test server takes (-displayfd stops below 59536): nothing ever answers
// there, whereas the number of a stopped server may be taken by another test's server at once.
inline constexpr const char* deadDisplay = ":65000";

class Xvfb {
public:
    Xvfb() = default;
    // Starts a server and makes it this process's DISPLAY; throws std::runtime_error when none
    // comes up.
    explicit Xvfb(const std::string& screen, const std::vector<std::string>& extraArgs = {});
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // Starts a server with screen 0 of the given geometry ("1280x720x24") and extraArgs on its
    // command line; timeout bounds the wait for its display number on each attempt. DISPLAY is left
    // alone (see exportDisplay). False, with the reason on stderr, when no attempt came up.
    bool start(const std::string& screen, const std::vector<std::string>& extraArgs = {},
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // ":N" while running, empty otherwise.
    const std::string& display() const { return display_; }
    // Sets DISPLAY of this process to this server.
    void exportDisplay() const;
    // Runs a program (argument list, no shell) with DISPLAY set to this server, standard input and
    // output on /dev/null; its exit code, or -1 when it did not exit normally.
    int run(const std::vector<std::string>& args) const;
    // The same, with its standard output returned; empty when it did not exit with 0.
    std::string output(const std::vector<std::string>& args) const;
    // Ends the server (a display that goes away under its clients); a no-op when not running. Its
    // number stays taken until this object starts again or goes, so that a client still pointed at
    // it finds nothing there rather than another test's server.
    void stop();
    bool running() const { return pid_ > 0; }

private:
    int runCapturing(const std::vector<std::string>& args, std::string* out) const;
    bool startOnce(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);
    void end(bool keepNumber = false);
    void release();

    pid_t pid_ = -1;
    int displayFd_ = -1;   // read end of -displayfd, open while the server lives
    int reservation_ = -1; // the ended server's socket name, bound but not listening
    std::string display_;
};

} // namespace testsupport
