#include "ui/ui_client.h"
#include "app/json.h"
#include "app/log.h"
#include "platform/platform.h"
#include "ui/ui_protocol.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using nlohmann::json;

namespace {

constexpr std::chrono::seconds sendTimeout{5};

std::mutex programMutex;
std::string programOverride;

// The program draws on the session's display and nowhere else.
std::vector<std::string> childEnvironment(const ConsoleSession& session) {
    std::vector<std::string> env = sessionEnvironment(session);
    env.push_back("GDK_BACKEND=x11");
    return env;
}

} // namespace

void setUiProgram(const std::string& path) {
    std::lock_guard lock(programMutex);
    programOverride = path;
}

// TOVREX_UI_PROGRAM lets a test put a program of its own between the host and its windows.
std::string uiProgram() {
    {
        std::lock_guard lock(programMutex);
        if (!programOverride.empty()) return programOverride;
    }
    if (const char* test = std::getenv("TOVREX_UI_PROGRAM"); test && *test) return test;
    return ownExecutablePath();
}

bool parseUiEvent(const std::string& line, UiEvent& event) {
    const json message = parseOutsideJson(line);
    if (!message.is_object() || !message.contains("window")) return false;
    try {
        UiEvent out;
        out.event = readString(message, "event");
        out.window = readInteger(message, "window", INT64_MIN, INT64_MAX);
        out.control = readString(message, "control");
        out.text = readString(message, "text", readString(message, "reason"));
        out.xid = static_cast<unsigned long>(readInteger(message, "xid", 0, UINT32_MAX));
        out.checked = readBool(message, "checked");
        if (out.event.empty()) return false;
        event = std::move(out);
        return true;
    } catch (const BadField&) {
        return false;
    }
}

std::unique_ptr<UiProgram> UiProgram::start(const ConsoleSession& session) {
    const std::string program = uiProgram();
    if (program.empty() || session.display.empty()) return nullptr;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
    constexpr int childSocket = 3;
    SpawnRequest request;
    request.argv = {program, "--ui", "--fd=" + std::to_string(childSocket)};
    request.environment = childEnvironment(session);
    // Only root can become the console user; anyone else shows windows as themselves.
    if (geteuid() == 0) request.identity = session.user;
    request.keep = {{ends[1], childSocket}};
    request.workingDirectory = "/"; // the host's own folder may be closed to the user
    std::string error;
    std::optional<ChildProcess> child = spawnProcess(request, error);
    close(ends[1]);
    if (!child) {
        close(ends[0]);
        return nullptr;
    }
    auto started = std::make_unique<UiProgram>(ends[0], std::move(child));
    started->greeting = true;
    started->send({{"protocol", uiProtocol}});
    return started;
}

UiProgram::UiProgram(int socket, std::optional<ChildProcess> child)
    : socket(socket), waker(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), child(std::move(child)) {}

// The closed socket ends the program; the child's handle kills what is left of its group and reaps it.
UiProgram::~UiProgram() {
    if (socket >= 0) close(socket);
    if (waker >= 0) close(waker);
    child.reset();
}

// A program file of another release (an update swapped in while we run) would misread us.
bool UiProgram::acceptGreeting(const std::string& line) {
    const json message = parseOutsideJson(line);
    auto protocol = message.is_object() ? message.find("protocol") : message.end();
    if (message.is_object() && protocol != message.end() && protocol->is_number_integer() &&
        protocol->get<int64_t>() == uiProtocol)
        return true;
    const std::string theirs =
        message.is_object() && protocol != message.end() && protocol->is_number_integer()
            ? "protocol " + std::to_string(protocol->get<int64_t>())
            : "no protocol";
    logLine("[ui] the window program speaks " + theirs + ", not " + std::to_string(uiProtocol) + ": refused");
    return false;
}

bool UiProgram::send(const json& message) {
    if (ended) return false;
    const std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    if (line.size() > uiMaxLine) return false;
    // A program stuck on a dead display stops reading; its caller must not wait for it for ever.
    const auto deadline = std::chrono::steady_clock::now() + sendTimeout;
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = ::send(socket, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{socket, POLLOUT, 0};
        poll(&ready, 1, static_cast<int>(left.count()));
    }
    return true;
}

void UiProgram::wake() {
    if (waker >= 0) eventfd_write(waker, 1);
}

UiProgram::Wait UiProgram::next(UiEvent& event, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            if (end > uiMaxLine) {
                ended = true;
                break;
            }
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (greeting) {
                greeting = false;
                if (acceptGreeting(line)) continue;
                ended = true;
                break;
            }
            if (parseUiEvent(line, event)) return Wait::Event;
        }
        if (pending.size() > uiMaxLine) ended = true;
        if (ended) return Wait::Ended;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Wait::TimedOut;
        pollfd ready[2] = {{socket, POLLIN, 0}, {waker, POLLIN, 0}};
        const int polled =
            poll(ready, waker >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count() + 1, INT_MAX)));
        if (polled < 0 && errno != EINTR) ended = true;
        if (polled <= 0) continue;
        eventfd_t count = 0;
        if ((ready[1].revents & POLLIN) && eventfd_read(waker, &count) == 0) return Wait::Woken;
        if (!(ready[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[65536];
        const ssize_t n = recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            ended = true;
            continue;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}
