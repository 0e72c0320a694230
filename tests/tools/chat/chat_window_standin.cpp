// Stands in for the chat window process in the host's tests:
//   chat_window_standin --log FILE [--hold FIFO] --chat-ui BASE
// Connects BASE-out, then BASE-in, as the real window does, and writes to FILE what happened, one line
// each: "start uid=U pid=P display=D", "connected", "cmd <the host's line>", "closed". With --hold it
// connects only once the test has opened FIFO for writing. A line the host sends with the flash flag acts as
// a person at the window would, by its text: "!send T" sends T, "!disconnect" asks to end the session,
// "!raw T" writes T as a line of its own, "!long" writes a line over the host's limit, "!exit" dies,
// "!stall" stops reading for good. Its first line names the protocol (--protocol N, else the host's);
// the host's first line is noted as "greeting <line>".
#include "ui/ui_protocol.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string logPath;

void note(const std::string& text) {
    const int fd = open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const std::string line = text + "\n";
    (void)!write(fd, line.data(), line.size());
    close(fd);
}

int connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

void writeLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

void act(int events, const std::string& line) {
    const nlohmann::json command = nlohmann::json::parse(line, nullptr, false);
    if (!command.is_object() || command.value("cmd", "") != "line" || !command.value("flash", false)) return;
    const std::string text = command.value("text", "");
    if (text.rfind("!send ", 0) == 0)
        writeLine(events, nlohmann::json{{"ev", "send"}, {"text", text.substr(6)}}.dump());
    else if (text == "!disconnect")
        writeLine(events, R"({"ev":"disconnect"})");
    else if (text.rfind("!raw ", 0) == 0)
        writeLine(events, text.substr(5));
    else if (text == "!long")
        writeLine(events, R"({"ev":"send","text":")" + std::string(70 * 1024, 'x') + R"("})");
    else if (text == "!exit")
        _exit(3);
    else if (text == "!stall")
        for (;;)
            pause();
}

} // namespace

int main(int argc, char** argv) {
    std::string hold;
    std::string base;
    std::string protocol = std::to_string(uiProtocol);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--log") logPath = argv[i + 1];
        if (option == "--hold") hold = argv[i + 1];
        if (option == "--chat-ui") base = argv[i + 1];
        if (option == "--protocol") protocol = argv[i + 1];
    }
    const char* display = getenv("DISPLAY");
    note("start uid=" + std::to_string(getuid()) + " pid=" + std::to_string(getpid()) +
         " display=" + (display ? display : ""));
    if (!hold.empty()) {
        const int fifo = open(hold.c_str(), O_RDONLY | O_CLOEXEC);
        if (fifo >= 0) close(fifo);
    }
    const int commands = connectTo(base + "-out");
    const int events = commands < 0 ? -1 : connectTo(base + "-in");
    if (events < 0) {
        note("no sockets");
        return 1;
    }
    note("connected");
    writeLine(events, R"({"protocol":)" + protocol + "}");
    bool greeted = false;
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(commands, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!greeted) {
                greeted = true;
                note("greeting " + line);
                continue;
            }
            note("cmd " + line);
            act(events, line);
        }
    }
    note("closed");
    return 0;
}
