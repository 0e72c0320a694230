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
    prepareBox(dialog, message, GTK_RESPONSE_OK, iconNameOf(textField(message, "icon")));
    // Owned by a window, it opens over it rather than in the middle of the screen.
    if (owner) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    g_signal_connect(dialog, "response", G_CALLBACK(onResponse), nullptr);
    return dialog;
}
