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
    gtk_window_set_title(GTK_WINDOW(dialog), textField(message, "title").c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), owner ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    g_signal_connect(dialog, "response", G_CALLBACK(onResponse), nullptr);
    return dialog;
}

void setMessage(GtkWidget* dialog, const std::string& control, const std::string& text) {
    if (control == "text") g_object_set(dialog, "text", text.c_str(), nullptr);
    if (control == "title") gtk_window_set_title(GTK_WINDOW(dialog), text.c_str());
}
