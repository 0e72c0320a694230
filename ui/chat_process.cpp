// The chat window process: the host's commands arrive on "<base>-out", what the person does leaves
// on "<base>-in", one JSON object per line (see ui_protocol.h).
#include "ui/chat_window.h"
#include "ui/ui_program.h"
#include "ui/ui_protocol.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using nlohmann::json;

namespace {

// Nothing the host says is longer: a longer line is not our host speaking, and the connection goes.
constexpr std::size_t maxLine = 64 * 1024;
// A title longer than this is cut (in characters): no account name needs more.
constexpr std::size_t maxTitle = 256;

int commands = -1; // "-out", read
int events = -1;   // "-in", written
std::string pending;
bool hostGreeted = false; // its first line named our protocol
int exitCode = 0;

// Connected, and the listener is root or this user: another account's socket at that path could
// otherwise feed the window and read what the person types.
int connectToHost(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do
        rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    ucred peer{};
    socklen_t length = sizeof peer;
    if (rc != 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != 0 && peer.uid != geteuid())) {
        close(fd);
        return -1;
    }
    return fd;
}

// A host that stops reading must not freeze the window: a line that cannot go out within a second
// ends the event stream (a half-written line would garble the next one), and the host sees it end.
void writeEvent(const json& event) {
    if (events < 0) return;
    const std::string line = event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = send(events, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(events);
            events = -1;
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

std::string cutTitle(const std::string& title) {
    const char* p = title.c_str();
    for (std::size_t n = 0; n < maxTitle && *p; ++n)
        p = g_utf8_next_char(p);
    return title.substr(0, static_cast<std::size_t>(p - title.c_str()));
}

void handleCommand(const std::string& text) {
    if (!hostGreeted) {
        // A host of another release: nothing it says can be read as ours.
        if (uiProtocolOf(text) != uiProtocol) {
            exitCode = 3;
            gtk_main_quit();
            return;
        }
        hostGreeted = true;
        return;
    }
    const json command = json::parse(text, nullptr, false);
    if (!command.is_object()) return;
    const std::string name = textField(command, "cmd");
    if (name == "show") {
        showChatWindow(cutTitle(textField(command, "text")));
    } else if (name == "line") {
        ChatLine line;
        auto kind = command.find("kind");
        if (kind != command.end() && kind->is_number_unsigned()) // huge values: some other kind
            line.kind = kind->get<uint64_t>() <= 2 ? static_cast<int64_t>(kind->get<uint64_t>()) : 1;
        else if (kind != command.end() && kind->is_number_integer())
            line.kind = kind->get<int64_t>();
        line.head = textField(command, "head");
        line.text = textField(command, "text");
        auto flash = command.find("flash");
        addChatWindowLine(line, flash != command.end() && flash->is_boolean() && flash->get<bool>());
    } else if (name == "clear") {
        clearChatWindow();
    } else if (name == "hide") {
        endChatWindowSession();
    }
}

gboolean onCommands(gint fd, GIOCondition, gpointer) {
    if (readLines(fd, pending, maxLine, handleCommand)) return G_SOURCE_CONTINUE;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

unsigned hideDelay() {
    const char* text = std::getenv("TOVREX_CHAT_HIDE_MS"); // tests
    if (!text || !*text) return 8000;
    char* end = nullptr;
    errno = 0;
    const unsigned long ms = std::strtoul(text, &end, 10);
    return *end || errno || ms > 600000 ? 8000 : static_cast<unsigned>(ms);
}

} // namespace

int runChatWindowProcess(const std::string& base) {
    // The display first: a process without one ends before it connects, so the host counts it as a
    // launch that failed (logged, tried again after its wait), not as a window that broke at once.
    g_set_prgname("tovrex-ui");
    if (!gtk_init_check(nullptr, nullptr)) return 2;

    commands = connectToHost(base + "-out");
    if (commands < 0) return 1;
    events = connectToHost(base + "-in");
    if (events < 0) return 1;
    const timeval patience{1, 0};
    setsockopt(events, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    writeEvent({{"protocol", uiProtocol}});
    ensureChatWindow({[](const std::string& text) {
                          writeEvent({{"ev", "send"}, {"text", text}});
                      },
                      [] {
                          writeEvent({{"ev", "disconnect"}});
                      }},
                     hideDelay());
    g_unix_fd_add(commands, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onCommands, nullptr);
    gtk_main();
    return exitCode;
}
