// The launcher and temporary-session window: one fixed-size window with a page of controls for
// each step, laid out in units of 1/96 inch and scaled by the display's DPI. Texts, the page shown
// and what a click does are the host's; this file only places, paints and reports.
#include "ui/launcher_window.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

enum class Look { Heading, Body, Label, Digits };
enum class Widget { Text, CentredText, Field, Display, Button, BigButton };

struct Control {
    const char* name;
    Widget widget;
    Look look;
    const char* colour; // a style class, or none
};

// In the order they are made; Tab walks those that take input in this order too, not in the order
// they lie in (the ID and password are read-only and left out).
const Control controls[] = {
    {"heading", Widget::Text, Look::Heading, nullptr},
    {"subtitle", Widget::Text, Look::Body, "grey"},
    {"serverLabel", Widget::Text, Look::Body, "grey"},
    {"server", Widget::Field, Look::Body, nullptr},
    {"once", Widget::BigButton, Look::Body, nullptr},
    {"install", Widget::BigButton, Look::Body, nullptr},
    {"remove", Widget::Button, Look::Body, nullptr},
    {"hint", Widget::Text, Look::Body, nullptr},
    {"idLabel", Widget::CentredText, Look::Label, nullptr},
    {"id", Widget::Display, Look::Digits, "blue"},
    {"passwordLabel", Widget::CentredText, Look::Label, nullptr},
    {"password", Widget::Display, Look::Digits, "blue"},
    {"status", Widget::Text, Look::Label, "green"},
    {"note", Widget::Text, Look::Body, "grey"},
    {"elevate", Widget::Button, Look::Body, nullptr},
    {"end", Widget::Button, Look::Body, nullptr},
    {"copy", Widget::Button, Look::Body, nullptr},
};

// x, y, width, height in 1/96 inch; a width below 0 is that much less than the client width.
struct Place {
    const char* name;
    int x, y, width, height;
    bool fromRight = false; // x counts back from the client's right edge
};

constexpr int full = -48; // the client width less both margins

const std::vector<Place> launcherPage = {
    {"heading", 24, 18, full, 34}, {"subtitle", 24, 54, full, 22}, {"serverLabel", 24, 88, 60, 24},
    {"server", 86, 85, -110, 26},  {"once", 24, 126, full, 64},    {"install", 24, 200, full, 64},
    {"remove", 24, 276, 140, 30},
};

const std::vector<Place> sessionPage = {
    {"heading", 24, 18, full, 34},     {"hint", 24, 56, full, 22},         {"idLabel", 24, 92, 60, 40},
    {"id", 86, 84, -110, 46},          {"passwordLabel", 24, 144, 60, 40}, {"password", 86, 136, -110, 46},
    {"status", 24, 194, full, 24},     {"note", 24, 222, full, 44},        {"elevate", 24, 276, 184, 32},
    {"copy", 244, 276, 112, 32, true}, {"end", 124, 276, 100, 32, true},
};

struct Launcher {
    int dpi = 96;
    int clientWidth = 0; // pixels
    GtkWidget* area = nullptr;
    std::map<std::string, GtkWidget*> widgets;
    std::map<std::string, GtkWidget*> labels; // the text inside each button
    bool removeShown = false;
    bool elevateShown = false;
};

// Rounded as the system's scaling rounds.
int scaled(int value, int dpi, int base = 96) {
    return static_cast<int>(std::lround(static_cast<double>(value) * dpi / base));
}

// The looks: the UI font for words, a monospaced one for the digits, sized in points at this DPI.
void installStyle(GdkScreen* screen, int dpi) {
    static bool installed = false;
    if (installed) return;
    installed = true;
    auto font = [dpi](const char* family, int points, int weight) {
        return std::string("font-family: \"") + family +
               "\"; font-size: " + std::to_string(static_cast<double>(points) * dpi / 72) +
               "px; font-weight: " + std::to_string(weight) + ";";
    };
    const std::string css =
        ".tovrex-launcher { background-color: #ffffff; }\n"
        ".tovrex-launcher label, .tovrex-launcher entry, .tovrex-launcher button {"
        " min-height: 0; min-width: 0; }\n"
        ".tovrex-launcher button { padding: 0 6px; }\n"
        ".tovrex-launcher button.shielded { padding: 0 1px; }\n"
        ".tovrex-launcher entry { padding: 0 6px; }\n"
        ".tovrex-launcher entry.display { background: #ffffff; border: none; box-shadow: none;"
        " padding: 0 2px; }\n"
        ".tovrex-launcher .body { " +
        font("Noto Sans CJK TC", 10, 400) + " }\n.tovrex-launcher .label { " +
        font("Noto Sans CJK TC", 11, 600) + " }\n.tovrex-launcher .heading { " +
        font("Noto Sans CJK TC", 16, 700) + " }\n.tovrex-launcher .digits { " +
        font("DejaVu Sans Mono", 24, 700) +
        " }\n"
        ".tovrex-launcher .grey { color: rgb(90, 96, 110); }\n"
        ".tovrex-launcher .green { color: rgb(22, 120, 60); }\n"
        ".tovrex-launcher .blue { color: rgb(20, 70, 160); }\n";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

void addClass(GtkWidget* widget, const char* name) {
    if (name) gtk_style_context_add_class(gtk_widget_get_style_context(widget), name);
}

const char* lookClass(Look look) {
    switch (look) {
    case Look::Heading:
        return "heading";
    case Look::Label:
        return "label";
    case Look::Digits:
        return "digits";
    case Look::Body:
        break;
    }
    return "body";
}

// The page's area: a GtkFixed whose size is only the one it is given. A GtkFixed asks for room for
// each child's natural size, and that of a wrapped label is its text on one line: the note alone
// would widen the window past the layout's.
struct PlacedArea {
    GtkFixed fixed;
};
struct PlacedAreaClass {
    GtkFixedClass fixedClass;
};
G_DEFINE_TYPE(PlacedArea, placed_area, GTK_TYPE_FIXED)

void askForNothing(GtkWidget*, gint* minimum, gint* natural) {
    *minimum = *natural = 0; // the size request still counts
}

void placed_area_class_init(PlacedAreaClass* type) {
    GtkWidgetClass* widget = GTK_WIDGET_CLASS(type);
    widget->get_preferred_width = askForNothing;
    widget->get_preferred_height = askForNothing;
}

void placed_area_init(PlacedArea*) {}

Launcher* launcherOf(GtkWidget* window) {
    return static_cast<Launcher*>(g_object_get_data(G_OBJECT(window), "launcher"));
}

void onClicked(GtkButton* button, gpointer) {
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(button));
    Launcher* launcher = launcherOf(window);
    const std::string control = static_cast<const char*>(g_object_get_data(G_OBJECT(button), "control"));
    // The host reads the field at the moment of the click, as it stands.
    if (control == "once" || control == "install")
        report({{"event", "text"},
                {"window", windowOf(window)},
                {"control", "server"},
                {"text", gtk_entry_get_text(GTK_ENTRY(launcher->widgets.at("server")))}});
    report({{"event", "click"}, {"window", windowOf(window)}, {"control", control}});
}

GtkWidget* makeControl(const Control& control, const json& message, Launcher& launcher) {
    const std::string text = textField(message, control.name);
    GtkWidget* widget = nullptr;
    switch (control.widget) {
    case Widget::Text:
    case Widget::CentredText: {
        widget = gtk_label_new(text.c_str());
        gtk_label_set_xalign(GTK_LABEL(widget), 0);
        gtk_label_set_yalign(GTK_LABEL(widget), control.widget == Widget::CentredText ? 0.5f : 0);
        // One line that must never push into the note below it.
        if (std::string(control.name) == "status")
            gtk_label_set_ellipsize(GTK_LABEL(widget), PANGO_ELLIPSIZE_END);
        else {
            gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
            gtk_label_set_line_wrap_mode(GTK_LABEL(widget), PANGO_WRAP_WORD_CHAR);
        }
        break;
    }
    case Widget::Field:
    case Widget::Display:
        widget = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(widget), text.c_str());
        if (control.widget == Widget::Display) {
            gtk_editable_set_editable(GTK_EDITABLE(widget), FALSE);
            gtk_entry_set_has_frame(GTK_ENTRY(widget), FALSE);
            addClass(widget, "display");
        }
        break;
    case Widget::Button:
    case Widget::BigButton: {
        widget = gtk_button_new();
        GtkWidget* label = gtk_label_new(text.c_str());
        gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
        gtk_container_add(GTK_CONTAINER(widget), label);
        launcher.labels[control.name] = label;
        g_object_set_data(G_OBJECT(widget), "control", const_cast<char*>(control.name));
        g_signal_connect(widget, "clicked", G_CALLBACK(onClicked), nullptr);
        break;
    }
    }
    addClass(widget, lookClass(control.look));
    addClass(widget, control.colour);
    gtk_widget_set_no_show_all(widget, TRUE); // the page decides
    return widget;
}

// Only when the icon theme has one: a missing icon would draw as a broken picture.
void addShield(GtkWidget* button, int dpi) {
    const char* icon = "security-high-symbolic";
    if (!gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon)) return;
    GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
    gtk_image_set_pixel_size(GTK_IMAGE(image), scaled(16, dpi));
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(button));
    g_object_ref(label);
    gtk_container_remove(GTK_CONTAINER(button), label);
    // The shield and the words just fit the button's width: nothing to spare around them.
    addClass(button, "shielded");
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, scaled(3, dpi));
    gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 0);
    g_object_unref(label);
    gtk_widget_show_all(row);
    gtk_container_add(GTK_CONTAINER(button), row);
}

void showPage(Launcher& launcher, const std::string& page) {
    const bool session = page == "session";
    const int width = scaled(launcher.clientWidth, 96, launcher.dpi);
    for (auto& [name, widget] : launcher.widgets)
        gtk_widget_hide(widget);
    for (const Place& place : session ? sessionPage : launcherPage) {
        const std::string name = place.name;
        if ((name == "remove" && !launcher.removeShown) || (name == "elevate" && !launcher.elevateShown))
            continue;
        GtkWidget* widget = launcher.widgets.at(name);
        const int x = place.fromRight ? width - place.x : place.x;
        const int w = place.width < 0 ? width + place.width : place.width;
        gtk_fixed_move(GTK_FIXED(launcher.area), widget, scaled(x, launcher.dpi),
                       scaled(place.y, launcher.dpi));
        gtk_widget_set_size_request(widget, scaled(w, launcher.dpi), scaled(place.height, launcher.dpi));
        gtk_widget_show(widget);
    }
}

void onClipboardGet(GtkClipboard*, GtkSelectionData* selection, guint, gpointer text) {
    gtk_selection_data_set_text(selection, static_cast<std::string*>(text)->c_str(), -1);
}

void onClipboardClear(GtkClipboard*, gpointer text) {
    delete static_cast<std::string*>(text);
}

// True once the clipboard is ours with this text on it.
bool putOnClipboard(GtkWidget* window, const std::string& text) {
    GtkClipboard* clipboard =
        gtk_clipboard_get_for_display(gtk_widget_get_display(window), GDK_SELECTION_CLIPBOARD);
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    auto* copy = new std::string(text);
    const bool stored = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count),
                                                    onClipboardGet, onClipboardClear, copy);
    if (!stored) delete copy; // the callbacks are never called then
    gtk_target_table_free(targets, count);
    gtk_target_list_unref(list);
    return stored;
}

bool flag(const json& message, const char* key) {
    auto it = message.find(key);
    return it != message.end() && it->is_boolean() && it->get<bool>();
}

int units(const json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end() || !it->is_number_integer()) return 0;
    const int64_t value = it->get<int64_t>();
    return value > 0 && value <= 4000 ? static_cast<int>(value) : 0;
}

} // namespace

GtkWidget* showLauncher(const json& message) {
    auto* launcher = new Launcher;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_set_data_full(G_OBJECT(window), "launcher", launcher,
                           [](gpointer data) { delete static_cast<Launcher*>(data); });
    GdkDisplay* display = gtk_widget_get_display(window);
    launcher->dpi = static_cast<int>(std::lround(screenDpi()));
    installStyle(gtk_widget_get_screen(window), launcher->dpi);
    launcher->removeShown = flag(message, "removeShown");
    launcher->elevateShown = flag(message, "elevateShown");

    gtk_window_set_title(GTK_WINDOW(window), textField(message, "title").c_str());
    gtk_window_set_role(GTK_WINDOW(window), "VemkaLauncher");
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    addClass(window, "tovrex-launcher");
    const int width = scaled(units(message, "width") ? units(message, "width") : 460, launcher->dpi);
    const int height = scaled(units(message, "height") ? units(message, "height") : 324, launcher->dpi);
    launcher->clientWidth = width;
    launcher->area = GTK_WIDGET(g_object_new(placed_area_get_type(), nullptr));
    gtk_widget_set_size_request(launcher->area, width, height);
    gtk_container_add(GTK_CONTAINER(window), launcher->area);
    for (const Control& control : controls) {
        GtkWidget* widget = makeControl(control, message, *launcher);
        launcher->widgets[control.name] = widget;
        gtk_fixed_put(GTK_FIXED(launcher->area), widget, 0, 0);
    }
    // GTK would order them by place: copy before end.
    GList* chain = nullptr;
    for (const Control& control : controls)
        if (control.widget == Widget::Field || control.widget == Widget::Button ||
            control.widget == Widget::BigButton)
            chain = g_list_append(chain, launcher->widgets.at(control.name));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_container_set_focus_chain(GTK_CONTAINER(launcher->area), chain);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_list_free(chain);
    addShield(launcher->widgets.at("elevate"), launcher->dpi);
    for (auto& [name, label] : launcher->labels)
        gtk_widget_show(label);
    gtk_widget_show(launcher->area);
    showPage(*launcher, textField(message, "page"));

    // The whole window in the middle of the primary monitor.
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) {
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        gtk_window_move(GTK_WINDOW(window), area.x + (area.width - width) / 2,
                        area.y + (area.height - height) / 2);
    }
    return window;
}

void setLauncher(GtkWidget* window, const std::string& control, const std::string& text) {
    Launcher* launcher = launcherOf(window);
    if (control == "title") return gtk_window_set_title(GTK_WINDOW(window), text.c_str());
    if (control == "page") return showPage(*launcher, text);
    if (control == "clipboard") {
        if (putOnClipboard(window, text)) report({{"event", "copied"}, {"window", windowOf(window)}});
        return;
    }
    if (control == "focus") {
        auto target = launcher->widgets.find(text);
        if (target != launcher->widgets.end() && gtk_widget_get_visible(target->second)) {
            gtk_window_present(GTK_WINDOW(window));
            gtk_widget_grab_focus(target->second);
        }
        return;
    }
    auto found = launcher->widgets.find(control);
    if (found == launcher->widgets.end()) return;
    GtkWidget* widget = found->second;
    if (auto label = launcher->labels.find(control); label != launcher->labels.end())
        gtk_label_set_text(GTK_LABEL(label->second), text.c_str());
    else if (GTK_IS_ENTRY(widget))
        gtk_entry_set_text(GTK_ENTRY(widget), text.c_str());
    else
        gtk_label_set_text(GTK_LABEL(widget), text.c_str());
}
