// The window mode: draws the windows the host asks for and reports what the person does with them.
// The messages are described in ui_protocol.h; nothing here decides anything.
#include "ui/ui_program.h"
#include "ui/chat_window.h"
#include "ui/launcher_window.h"
#include "ui/message_window.h"
#include "ui/ui_protocol.h"
#include "ui/window_modes.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using nlohmann::json;

namespace {

int hostFd = -1;
std::string pending; // bytes from the host that do not yet end a line
std::map<int64_t, GtkWidget*> windows;

} // namespace

void report(const json& message) {
    const std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = send(hostFd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) { // the host is gone: so is every reason to show anything
            gtk_main_quit();
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

std::string textField(const json& message, const char* key) {
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool readLines(int fd, std::string& pending, std::size_t maxLine, void (*handle)(const std::string& line)) {
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        if (end - start > maxLine) return false; // not our host speaking
        handle(pending.substr(start, end - start));
    }
    pending.erase(0, start);
    return pending.size() <= maxLine;
}

double screenDpi() {
    const double dpi = gdk_screen_get_resolution(gdk_screen_get_default());
    return dpi >= 48 && dpi <= 480 ? dpi : 96;
}

int64_t windowOf(GtkWidget* widget) {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(g_object_get_data(G_OBJECT(widget), "window")));
}

GtkWidget* openWindow(int64_t id) {
    auto found = windows.find(id);
    return found == windows.end() ? nullptr : found->second;
}

namespace {

// The first paint is over once the main loop is idle again; the sync makes sure the X server has it.
gboolean reportShown(gpointer data) {
    const int64_t id = static_cast<int64_t>(reinterpret_cast<intptr_t>(data));
    auto found = windows.find(id);
    if (found == windows.end()) return G_SOURCE_REMOVE;
    GdkWindow* window = gtk_widget_get_window(found->second);
    if (!window) return G_SOURCE_REMOVE;
    gdk_display_sync(gdk_window_get_display(window));
    report(
        {{"event", "shown"}, {"window", id}, {"xid", static_cast<uint64_t>(gdk_x11_window_get_xid(window))}});
    return G_SOURCE_REMOVE;
}

gboolean onFirstDraw(GtkWidget* widget, cairo_t*, gpointer) {
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(onFirstDraw), nullptr);
    g_idle_add_full(G_PRIORITY_LOW, reportShown,
                    reinterpret_cast<gpointer>(static_cast<intptr_t>(windowOf(widget))), nullptr);
    return FALSE;
}

// The window stays: whether a close request closes anything is the host's to say.
gboolean onDeleteEvent(GtkWidget* widget, GdkEvent*, gpointer) {
    report({{"event", "close"}, {"window", windowOf(widget)}});
    return TRUE;
}

void onYesNoResponse(GtkDialog* dialog, gint response, gpointer) {
    if (response == GTK_RESPONSE_YES || response == GTK_RESPONSE_NO)
        report({{"event", "click"},
                {"window", windowOf(GTK_WIDGET(dialog))},
                {"control", response == GTK_RESPONSE_YES ? "yes" : "no"}});
}

GtkWidget* showYesNo(const json& message) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_YES_NO, "%s", textField(message, "text").c_str());
    prepareBox(dialog, message, textField(message, "default") == "yes" ? GTK_RESPONSE_YES : GTK_RESPONSE_NO,
               "dialog-question");
    // Only Yes or No answers: the title bar offers no close where the window manager heeds that,
    // and a close sent anyway is only reported (the host does not take it for an answer).
    gtk_window_set_deletable(GTK_WINDOW(dialog), FALSE);
    g_signal_connect(dialog, "response", G_CALLBACK(onYesNoResponse), nullptr);
    return dialog;
}

// The box's text in the windows' font, with room around it.
void installBoxStyle() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        css,
        ".tovrex-box label { font-family: \"Noto Sans CJK TC\"; font-size: 10pt; }"
        ".tovrex-box .dialog-vbox { margin: 12px 16px 4px 16px; }",
        -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

} // namespace

void addBoxIcon(GtkWidget* dialog, const char* iconName) {
    GtkWidget* text = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GtkWidget* row = gtk_widget_get_parent(text);
    if (!GTK_IS_BOX(row)) return;
    GtkWidget* image = gtk_image_new_from_icon_name(iconName, GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(row), image, 0);
    gtk_box_set_spacing(GTK_BOX(row), 16);
    gtk_widget_show(image);
}

void prepareBox(GtkWidget* dialog, const json& message, int focused, const char* iconName) {
    installBoxStyle();
    addBoxIcon(dialog, iconName);
    gtk_style_context_add_class(gtk_widget_get_style_context(dialog), "tovrex-box");
    gtk_window_set_title(GTK_WINDOW(dialog), textField(message, "title").c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_urgency_hint(GTK_WINDOW(dialog), TRUE);
    // The focused button is what Enter or a stray key press answers.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), focused);
    if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), focused))
        gtk_widget_grab_focus(button);
}

void setBox(GtkWidget* dialog, const std::string& control, const std::string& text) {
    if (control == "text") g_object_set(dialog, "text", text.c_str(), nullptr);
    if (control == "title") gtk_window_set_title(GTK_WINDOW(dialog), text.c_str());
}

namespace {

const std::map<std::string, Kind> kinds = {
    {"yesno", {showYesNo, setBox}},
    {"launcher", {showLauncher, setLauncher}},
    {"message", {showMessage, setBox}},
    {"install", installKind},
};

void show(int64_t id, const json& message) {
    if (windows.count(id)) return;
    auto kind = kinds.find(textField(message, "kind"));
    if (kind == kinds.end()) {
        report({{"event", "error"}, {"window", id}, {"reason", "unknown kind"}});
        return;
    }
    GtkWidget* window = kind->second.show(message);
    g_object_set_data(G_OBJECT(window), "window", reinterpret_cast<gpointer>(static_cast<intptr_t>(id)));
    g_object_set_data(G_OBJECT(window), "kind", const_cast<Kind*>(&kind->second));
    g_signal_connect(window, "delete-event", G_CALLBACK(onDeleteEvent), nullptr);
    g_signal_connect_after(window, "draw", G_CALLBACK(onFirstDraw), nullptr);
    windows[id] = window;
    gtk_window_present(GTK_WINDOW(window));
}

void handle(const std::string& line) {
    const json message = json::parse(line, nullptr, false);
    if (!message.is_object()) return;
    auto window = message.find("window");
    if (window == message.end() || !window->is_number_integer()) return;
    const int64_t id = window->get<int64_t>();
    const std::string op = textField(message, "op");
    if (op == "show") return show(id, message);
    auto found = windows.find(id);
    if (found == windows.end()) return;
    if (op == "set") {
        auto* kind = static_cast<const Kind*>(g_object_get_data(G_OBJECT(found->second), "kind"));
        kind->set(found->second, textField(message, "control"), textField(message, "text"));
    } else if (op == "close") {
        gtk_widget_destroy(found->second);
        windows.erase(found);
    }
}

gboolean onHostInput(gint fd, GIOCondition, gpointer) {
    if (readLines(fd, pending, uiMaxLine, handle)) return G_SOURCE_CONTINUE;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

// Exchanges the protocol lines before anything else: ours goes first, then the host's must name the
// same protocol, within the limit.
bool greetHost() {
    const std::string hello = json{{"protocol", uiProtocol}}.dump() + "\n";
    if (send(hostFd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()))
        return false;
    std::string line;
    const auto end = std::chrono::steady_clock::now() + uiGreetingLimit;
    while (line.size() <= uiMaxLine) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{hostFd, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno != EINTR) return false;
        if (polled <= 0) continue;
        char c = 0; // byte by byte: what follows the line stays for the main loop
        const ssize_t n = recv(hostFd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return uiProtocolOf(line) == uiProtocol;
        line.push_back(c);
    }
    return false;
}

int runUiMode(const char* argument) {
    if (std::strncmp(argument, "--fd=", 5) != 0) return 64;
    hostFd = std::atoi(argument + 5);
    if (hostFd < 0) return 64;
    if (!greetHost()) return 3;

    // The window class stays the one the windows always had.
    g_set_prgname("tovrex-ui");
    if (!gtk_init_check(nullptr, nullptr)) return 2;

    g_unix_fd_add(hostFd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onHostInput, nullptr);
    gtk_main();
    return 0;
}

// The chat window mode is for a host that listens already: without its two sockets it ends with 1 at
// once, whatever the display.
bool hasChatSockets(const std::string& base) {
    for (const char* suffix : {"-out", "-in"}) {
        struct stat info {};
        if (stat((base + suffix).c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
    }
    return true;
}

} // namespace

std::optional<int> runWindowMode(int argc, char** argv) {
    if (argc != 3) return std::nullopt;
    if (std::strcmp(argv[1], "--chat-ui") == 0)
        return hasChatSockets(argv[2]) ? runChatWindowProcess(argv[2]) : 1;
    if (std::strcmp(argv[1], "--ui") == 0) return runUiMode(argv[2]);
    return std::nullopt;
}
