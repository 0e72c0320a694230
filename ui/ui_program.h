// What the windows of the window mode share: the report to the host and the kinds it can show.
#pragma once

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

// One line to the host; when the host is gone the program ends.
void report(const nlohmann::json& message);
// A string field of a host message, empty when missing or of another type.
std::string textField(const nlohmann::json& message, const char* key);
// Reads what the host's socket holds and hands each complete line (without its "\n") to handle;
// false when the connection is over: closed, failed, or a line longer than maxLine bytes.
bool readLines(int fd, std::string& pending, std::size_t maxLine, void (*handle)(const std::string& line));
// The host's number for a window that the program shows.
int64_t windowOf(GtkWidget* widget);
// The open window with the host's number id, or null.
GtkWidget* openWindow(int64_t id);

// The screen's resolution in dots per inch as GDK has it, for sizes given for 96: in GDK's own
// pixels, which GDK scales again under window scaling. 96 when unset or absurd.
double screenDpi();

// GTK no longer draws the icon of a message dialog's type by itself: this one (a theme icon name)
// goes in front of the text.
void addBoxIcon(GtkWidget* dialog, const char* iconName);
// A message dialog of ours: the icon (a theme icon name) before the text in the windows' font, the
// host's "title", above the other windows, centred, and the focused button (a GTK response) the one
// Enter presses.
void prepareBox(GtkWidget* dialog, const nlohmann::json& message, int focused, const char* iconName);
// "set" of a box: its "text" or its "title".
void setBox(GtkWidget* dialog, const std::string& control, const std::string& text);

// A window kind: builds its window from the "show" message, changes one control on "set".
struct Kind {
    GtkWidget* (*show)(const nlohmann::json& message);
    void (*set)(GtkWidget* window, const std::string& control, const std::string& text);
};

// The install form (install_window.cpp).
extern const Kind installKind;
