// The install form of the window mode: server, pairing code, computer name, the consent switch and a result
// line. Every text, which control takes input and where the focus goes come from the host; the form
// reports what is typed, ticked and pressed.
#include "ui/ui_program.h"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <map>
#include <sstream>
#include <string>

using nlohmann::json;

namespace {

// Sizes are given for 96 dpi and scaled to the screen's resolution; the fonts, given in points, scale
// with it by themselves.
constexpr int designDpi = 96;

// The controls that take input, by the names the protocol uses.
constexpr const char* inputs[] = {"server", "code", "name", "consent", "install", "cancel"};

struct Form {
    double scale = 1;
    GtkWidget* fixed = nullptr;
    std::map<std::string, GtkWidget*> controls;
};

Form* formOf(GtkWidget* window) {
    return static_cast<Form*>(g_object_get_data(G_OBJECT(window), "form"));
}

int scaled(const Form& form, int value) {
    return static_cast<int>(value * form.scale + 0.5);
}

// The check box's mark is drawn in pixels, not points: it is scaled like the sizes.
void installStyle(double scale) {
    static bool installed = false;
    if (installed) return;
    installed = true;
    const int mark = static_cast<int>(14 * scale + 0.5);
    const std::string css = ".tovrex-form { background-color: #ffffff; }"
                            ".tovrex-form * { font-family: \"Noto Sans CJK TC\"; font-size: 10pt; }"
                            ".tovrex-form .heading { font-size: 16pt; font-weight: 700; }"
                            ".tovrex-form .strong { font-size: 11pt; font-weight: 600; }"
                            ".tovrex-form .grey { color: rgb(90, 96, 110); }"
                            ".tovrex-form .good { color: rgb(22, 120, 60); }"
                            ".tovrex-form .bad { color: rgb(180, 40, 40); }"
                            ".tovrex-form entry { min-height: 0; padding-top: 0; padding-bottom: 0; }"
                            ".tovrex-form button { min-height: 0; padding: 0 8px; }"
                            ".tovrex-form check { min-width: " +
                            std::to_string(mark) + "px; min-height: " + std::to_string(mark) + "px; }";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

void addClass(GtkWidget* widget, const char* name) {
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), name);
}

void place(Form& form, const std::string& name, GtkWidget* widget, int x, int y, int width, int height) {
    gtk_widget_set_size_request(widget, scaled(form, width), scaled(form, height));
    gtk_fixed_put(GTK_FIXED(form.fixed), widget, scaled(form, x), scaled(form, y));
    form.controls[name] = widget;
}

// A static text; wrapped ones keep to their two lines like the box they stand in.
GtkWidget* label(const std::string& text, bool wrapped, float yalign) {
    GtkWidget* widget = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(widget), 0);
    gtk_label_set_yalign(GTK_LABEL(widget), yalign);
    if (wrapped) {
        gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
        gtk_label_set_line_wrap_mode(GTK_LABEL(widget), PANGO_WRAP_WORD_CHAR);
        gtk_label_set_max_width_chars(GTK_LABEL(widget), 1);
        gtk_label_set_lines(GTK_LABEL(widget), 2);
        gtk_label_set_ellipsize(GTK_LABEL(widget), PANGO_ELLIPSIZE_END);
    }
    return widget;
}

GtkWidget* entry(const std::string& text, int maxCharacters) {
    GtkWidget* widget = gtk_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(widget), 1);
    if (maxCharacters > 0) gtk_entry_set_max_length(GTK_ENTRY(widget), maxCharacters);
    gtk_entry_set_text(GTK_ENTRY(widget), text.c_str());
    gtk_entry_set_activates_default(GTK_ENTRY(widget), TRUE);
    return widget;
}

// The code field takes digits only, as typed or pasted.
void keepDigits(GtkEditable* editable, const gchar* text, gint length, gint* position, gpointer) {
    std::string digits;
    const std::string typed =
        length < 0 ? std::string(text) : std::string(text, static_cast<std::size_t>(length));
    for (char c : typed)
        if (c >= '0' && c <= '9') digits += c;
    if (digits == typed) return;
    g_signal_stop_emission_by_name(editable, "insert-text");
    if (digits.empty()) return;
    g_signal_handlers_block_by_func(editable, reinterpret_cast<gpointer>(keepDigits), nullptr);
    gtk_editable_insert_text(editable, digits.c_str(), static_cast<gint>(digits.size()), position);
    g_signal_handlers_unblock_by_func(editable, reinterpret_cast<gpointer>(keepDigits), nullptr);
}

GtkWidget* toplevelOf(gpointer widget) {
    return gtk_widget_get_toplevel(GTK_WIDGET(widget));
}

void onTextChanged(GtkEditable* editable, gpointer control) {
    report({{"event", "text"},
            {"window", windowOf(toplevelOf(editable))},
            {"control", static_cast<const char*>(control)},
            {"text", gtk_entry_get_text(GTK_ENTRY(editable))}});
}

void onToggled(GtkToggleButton* button, gpointer control) {
    report({{"event", "check"},
            {"window", windowOf(toplevelOf(button))},
            {"control", static_cast<const char*>(control)},
            {"checked", gtk_toggle_button_get_active(button) == TRUE}});
}

void onClicked(GtkButton* button, gpointer control) {
    report({{"event", "click"},
            {"window", windowOf(toplevelOf(button))},
            {"control", static_cast<const char*>(control)}});
}

bool listed(const std::string& list, const std::string& name) {
    std::istringstream words(list);
    for (std::string word; words >> word;)
        if (word == name) return true;
    return false;
}

void setInstall(GtkWidget* window, const std::string& control, const std::string& text);

GtkWidget* showInstall(const json& message) {
    auto* form = new Form();
    form->scale = screenDpi() / designDpi;
    installStyle(form->scale);
    const int width = 480;
    const int height = 330;
    const int c = width - 48;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_set_data_full(G_OBJECT(window), "form", form,
                           [](gpointer data) { delete static_cast<Form*>(data); });
    gtk_window_set_title(GTK_WINDOW(window), textField(message, "title").c_str());
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
    addClass(window, "tovrex-form");
    form->fixed = gtk_fixed_new();
    gtk_widget_set_size_request(form->fixed, scaled(*form, width), scaled(*form, height));
    gtk_container_add(GTK_CONTAINER(window), form->fixed);

    GtkWidget* heading = label(textField(message, "heading"), false, 0.5f);
    addClass(heading, "heading");
    place(*form, "heading", heading, 24, 14, c, 34);
    GtkWidget* serverLabel = label(textField(message, "serverLabel"), false, 0.5f);
    addClass(serverLabel, "grey");
    place(*form, "serverLabel", serverLabel, 24, 58, 76, 24);
    place(*form, "server", entry(textField(message, "server"), 0), 104, 55, width - 128, 26);
    GtkWidget* explanation = label(textField(message, "explanation"), true, 0);
    addClass(explanation, "grey");
    place(*form, "explanation", explanation, 24, 88, c, 40);
    place(*form, "codeLabel", label(textField(message, "codeLabel"), false, 0.5f), 24, 136, 76, 24);
    GtkWidget* code = entry("", 6);
    gtk_entry_set_alignment(GTK_ENTRY(code), 0.5f);
    gtk_entry_set_input_purpose(GTK_ENTRY(code), GTK_INPUT_PURPOSE_DIGITS);
    addClass(code, "strong");
    g_signal_connect(code, "insert-text", G_CALLBACK(keepDigits), nullptr);
    place(*form, "code", code, 104, 133, 120, 28);
    place(*form, "nameLabel", label(textField(message, "nameLabel"), false, 0.5f), 24, 172, 76, 24);
    place(*form, "name", entry(textField(message, "name"), 60), 104, 169, width - 128, 26);
    GtkWidget* consent = gtk_check_button_new_with_label(textField(message, "consentLabel").c_str());
    auto consentValue = message.find("consent");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(consent), consentValue != message.end() &&
                                                                 consentValue->is_boolean() &&
                                                                 consentValue->get<bool>());
    place(*form, "consent", consent, 24, 206, c, 26);
    GtkWidget* result = label("", true, 0);
    addClass(result, "strong");
    addClass(result, "bad");
    place(*form, "result", result, 24, 236, c, 40);
    GtkWidget* install = gtk_button_new_with_label(textField(message, "installLabel").c_str());
    gtk_widget_set_can_default(install, TRUE);
    place(*form, "install", install, width - 238, 282, 100, 32);
    place(*form, "cancel", gtk_button_new_with_label(textField(message, "cancelLabel").c_str()), width - 124,
          282, 100, 32);

    // The initial texts are the host's own: only what the person does is reported.
    for (const char* name : {"server", "code", "name"})
        g_signal_connect(form->controls[name], "changed", G_CALLBACK(onTextChanged), const_cast<char*>(name));
    g_signal_connect(consent, "toggled", G_CALLBACK(onToggled), const_cast<char*>("consent"));
    for (const char* name : {"install", "cancel"})
        g_signal_connect(form->controls[name], "clicked", G_CALLBACK(onClicked), const_cast<char*>(name));

    gtk_widget_show_all(form->fixed);
    gtk_window_set_default(GTK_WINDOW(window), install);
    for (const char* control : {"enabled", "hidden", "focus"})
        if (message.contains(control)) setInstall(window, control, textField(message, control));
    return window;
}

// "enabled" and "hidden" name, in a list separated by blanks, the inputs that take input and those not
// shown; the others are the opposite.
void setInstall(GtkWidget* window, const std::string& control, const std::string& text) {
    Form* form = formOf(window);
    if (!form) return;
    if (control == "title") return gtk_window_set_title(GTK_WINDOW(window), text.c_str());
    if (control == "enabled" || control == "hidden") {
        for (const char* name : inputs) {
            const bool named = listed(text, name);
            if (control == "enabled")
                gtk_widget_set_sensitive(form->controls[name], named);
            else
                gtk_widget_set_visible(form->controls[name], !named);
        }
        return;
    }
    if (control == "focus") {
        auto found = form->controls.find(text);
        if (found != form->controls.end()) gtk_widget_grab_focus(found->second);
        return;
    }
    if (control == "resultColour") {
        GtkStyleContext* style = gtk_widget_get_style_context(form->controls["result"]);
        gtk_style_context_remove_class(style, text == "green" ? "bad" : "good");
        gtk_style_context_add_class(style, text == "green" ? "good" : "bad");
        return;
    }
    auto found = form->controls.find(control);
    if (found == form->controls.end()) return;
    GtkWidget* widget = found->second;
    if (GTK_IS_LABEL(widget))
        gtk_label_set_text(GTK_LABEL(widget), text.c_str());
    else if (GTK_IS_BUTTON(widget) && !GTK_IS_CHECK_BUTTON(widget))
        gtk_button_set_label(GTK_BUTTON(widget), text.c_str());
}

} // namespace

const Kind installKind = {showInstall, setInstall};
