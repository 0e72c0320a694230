// A box with one button, owned by another window of the program the way a message box is.
#include "ui/message_window.h"

#include <cstdint>

using nlohmann::json;

namespace {

GtkMessageType iconOf(const std::string& icon) {
    if (icon == "warning") return GTK_MESSAGE_WARNING;
    if (icon == "error") return GTK_MESSAGE_ERROR;
    return GTK_MESSAGE_INFO;
}

const char* iconNameOf(const std::string& icon) {
    if (icon == "warning") return "dialog-warning";
    if (icon == "error") return "dialog-error";
    return "dialog-information";
}

// GTK no longer draws the icon of a message type by itself: it goes in front of the text.
void addIcon(GtkWidget* dialog, const char* iconName) {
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

void onResponse(GtkDialog* dialog, gint response, gpointer) {
    if (response == GTK_RESPONSE_OK)
        report({{"event", "click"}, {"window", windowOf(GTK_WIDGET(dialog))}, {"control", "ok"}});
}

} // namespace

GtkWidget* showMessage(const json& message) {
    GtkWindow* owner = nullptr;
    auto ownerId = message.find("owner");
    if (ownerId != message.end() && ownerId->is_number_integer())
        if (GtkWidget* window = openWindow(ownerId->get<int64_t>())) owner = GTK_WINDOW(window);
    GtkWidget* dialog = gtk_message_dialog_new(owner, owner ? GTK_DIALOG_MODAL : GtkDialogFlags(0),
                                               iconOf(textField(message, "icon")), GTK_BUTTONS_OK, "%s",
                                               textField(message, "text").c_str());
    installBoxStyle();
    addIcon(dialog, iconNameOf(textField(message, "icon")));
    gtk_style_context_add_class(gtk_widget_get_style_context(dialog), "tovrex-box");
    prepareBox(dialog, message, GTK_RESPONSE_OK);
    // Owned by a window, it opens over it rather than in the middle of the screen.
    if (owner) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    g_signal_connect(dialog, "response", G_CALLBACK(onResponse), nullptr);
    return dialog;
}
