// tovrex-consent: the yes/no box shown on the console session's display, in a process of its own so
// that GTK never runs inside the host. Reads the question on standard input; writes "1" (yes),
// "0" (no) or "-" (no answer) on standard output. Exit code 2: no display could be opened.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

gboolean onTimeout(gpointer dialog) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_NONE);
    return G_SOURCE_REMOVE;
}

std::string readQuestion() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while (text.size() < 65536 && (n = read(STDIN_FILENO, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

} // namespace

int main(int argc, char** argv) {
    int timeoutSeconds = argc > 1 ? std::atoi(argv[1]) : 30;
    std::string question = readQuestion();
    if (!g_utf8_validate(question.c_str(), static_cast<gssize>(question.size()), nullptr)) question.clear();

    int gtkArgc = 1;
    char* gtkArgvStore[] = {argv[0], nullptr};
    char** gtkArgv = gtkArgvStore;
    if (!gtk_init_check(&gtkArgc, &gtkArgv)) return 2;

    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_YES_NO, "%s", question.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Palvane - 遠端連線要求");
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_urgency_hint(GTK_WINDOW(dialog), TRUE);
    // No is the default: Enter or a stray click on the focused button refuses.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    if (GtkWidget* no = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO))
        gtk_widget_grab_focus(no);
    if (timeoutSeconds > 0) g_timeout_add_seconds(static_cast<guint>(timeoutSeconds), onTimeout, dialog);
    gtk_window_present(GTK_WINDOW(dialog));

    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    const char* answer = response == GTK_RESPONSE_YES ? "1" : response == GTK_RESPONSE_NO ? "0" : "-";
    if (write(STDOUT_FILENO, answer, 1) != 1) return 3;
    gtk_widget_destroy(dialog);
    return 0;
}
