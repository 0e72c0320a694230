// Stands in for the window mode: writes into "box-labels" beside itself the labels GTK gives a yes/no
// box's buttons in the environment the host started it with, then becomes the real program ("tovrex"
// beside it) with the same arguments and the same process id.
#include "own_folder.h"

#include <gtk/gtk.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    const std::string folder = ownFolder();
    std::string labels;
    int gtkArgc = 1;
    char* gtkArgvStore[] = {argv[0], nullptr};
    char** gtkArgv = gtkArgvStore;
    if (gtk_init_check(&gtkArgc, &gtkArgv)) {
        GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                                GTK_BUTTONS_YES_NO, "?");
        for (int response : {GTK_RESPONSE_YES, GTK_RESPONSE_NO})
            if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), response))
                labels += std::string(gtk_button_get_label(GTK_BUTTON(button))) + "\n";
        gtk_widget_destroy(box);
    }
    const int out = open((folder + "/box-labels").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out >= 0) {
        (void)!write(out, labels.data(), labels.size());
        close(out);
    }
    const std::string real = folder + "/tovrex";
    (void)argc;
    argv[0] = const_cast<char*>(real.c_str());
    execv(real.c_str(), argv);
    return 127;
}
