// The chat window: a read-only history, a one-line input, "傳送" and "中斷連線". It is told what to
// show and reports what the person does; every text is plain text, never markup.
#include "ui/chat_window.h"
#include "ui/ui_program.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

namespace {

constexpr std::size_t inputLimit = 1000; // UTF-16 units, as the viewer's side counts them
constexpr const char* windowTitle = "Palvane";

struct ChatWindow {
    GtkWidget* window = nullptr;
    GtkWidget* history = nullptr;
    GtkTextBuffer* buffer = nullptr;
    GtkTextMark* end = nullptr;
    guint scrollPending = 0;
    GtkWidget* input = nullptr;
    GtkWidget* disconnect = nullptr;
    GtkWidget* confirm = nullptr; // the open "要中斷遠端連線嗎？" box
    bool connected = false;       // a session is shown
    bool iconified = false;
    bool minimising = false;  // asked to: the window manager may be animating the frame away
    GdkRectangle place{};     // the frame while last shown normally
    bool withdrawing = false; // hidden, and the window manager not yet done with it
    guint withdrawFallback = 0;
    bool mapPending = false; // to be mapped with the frame's bottom-right corner at target
    GdkRectangle target{};
    guint hideTimer = 0;
    unsigned hideDelayMs = 8000;
    ChatWindowCallbacks callbacks;
};

ChatWindow chat;

// Sizes are given for 96 dpi and follow the screen's resolution, read once.
double dpi() {
    static const double once = screenDpi();
    return once;
}

int scaled(int n) {
    return static_cast<int>(std::lround(n * dpi() / 96.0));
}

// Paragraph indents and spacing come in twips (1/1440 inch).
int twips(int n) {
    return static_cast<int>(std::lround(n * dpi() / 1440.0));
}

// GTK takes NUL as the end of a text; the host's JSON may carry one.
std::string plain(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c == '\0')
            out += "\xEF\xBF\xBD";
        else
            out += c;
    return out;
}

std::size_t utf16Units(const char* text, const char* end) {
    std::size_t units = 0;
    for (const char* p = text; p < end; p = g_utf8_next_char(p))
        units += g_utf8_get_char(p) > 0xFFFF ? 2 : 1;
    return units;
}

struct ParagraphFormat {
    const char* name;
    GtkJustification justification;
    int startIndent, rightIndent; // twips
    GdkRGBA colour;
    double points;
    bool bold;
    int spaceBefore; // twips
};

constexpr GdkRGBA rgb(int r, int g, int b) {
    return {r / 255.0, g / 255.0, b / 255.0, 1.0};
}

const ParagraphFormat formats[] = {
    {"notice", GTK_JUSTIFY_CENTER, 200, 200, rgb(120, 120, 120), 8.5, false, 80},
    {"host-head", GTK_JUSTIFY_RIGHT, 1100, 60, rgb(37, 99, 235), 8.5, true, 120},
    {"host-text", GTK_JUSTIFY_RIGHT, 1100, 60, rgb(20, 20, 20), 10.5, false, 0},
    {"viewer-head", GTK_JUSTIFY_LEFT, 60, 1100, rgb(22, 128, 61), 8.5, true, 120},
    {"viewer-text", GTK_JUSTIFY_LEFT, 60, 1100, rgb(20, 20, 20), 10.5, false, 0},
};

void makeTags(GtkTextBuffer* buffer) {
    for (const ParagraphFormat& f : formats)
        gtk_text_buffer_create_tag(buffer, f.name, "justification", f.justification, "left-margin",
                                   twips(f.startIndent), "right-margin", twips(f.rightIndent),
                                   "foreground-rgba", &f.colour, "size-points", f.points, "weight",
                                   f.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL, "pixels-above-lines",
                                   twips(f.spaceBefore), nullptr);
}

// A left-to-right mark at the start of each paragraph (after LF, CR, CR LF and U+2029 too): GTK takes
// a paragraph's direction from its first letter, and one that starts right to left would swap the
// alignment, drawing a viewer's line where those typed here go.
std::string leftToRight(const std::string& text) {
    constexpr const char* mark = "\u200E";
    std::string out = mark;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        const bool lineFeed = text[i] == '\n';
        const bool carriageReturn = text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n');
        const bool paragraphSeparator = text.compare(i, 3, "\u2029") == 0;
        if (paragraphSeparator) {
            out += text.substr(i + 1, 2);
            i += 2;
        }
        if (lineFeed || carriageReturn || paragraphSeparator) out += mark;
    }
    return out;
}

// Every paragraph but the first starts with a break.
void appendParagraph(const std::string& text, const char* format) {
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(chat.buffer, &end);
    if (gtk_text_buffer_get_char_count(chat.buffer) > 0) gtk_text_buffer_insert(chat.buffer, &end, "\n", 1);
    const std::string shown = leftToRight(plain(text));
    gtk_text_buffer_insert_with_tags_by_name(chat.buffer, &end, shown.data(), static_cast<gint>(shown.size()),
                                             format, nullptr);
}

gboolean scrollToEndNow(gpointer) {
    chat.scrollPending = 0;
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(chat.buffer, &end);
    gtk_text_buffer_move_mark(chat.buffer, chat.end, &end);
    gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(chat.history), chat.end, 0.0, TRUE, 0.0, 1.0);
    return G_SOURCE_REMOVE;
}

// The view lays new text out bit by bit while idle; the scroll waits until that is done, so that
// it lands on the end and not on where the end was first guessed to be.
void scrollToEnd() {
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(chat.buffer, &end);
    gtk_text_buffer_place_cursor(chat.buffer, &end);
    if (!chat.scrollPending)
        chat.scrollPending = g_idle_add_full(G_PRIORITY_LOW, scrollToEndNow, nullptr, nullptr);
}

gboolean withdrawn(gpointer);

// Hides the window. The window manager takes a moment to let go of it (WM_STATE changes then),
// and a window mapped again before that could lose its state to the clean-up.
void withdraw() {
    GdkWindow* window = gtk_widget_get_window(chat.window);
    const bool managed = window && !(gdk_window_get_state(window) & GDK_WINDOW_STATE_WITHDRAWN);
    gtk_widget_hide(chat.window);
    if (!managed) return;
    gdk_window_withdraw(window); // an iconic window is no longer mapped to GTK, yet still managed
    if (!gdk_x11_screen_supports_net_wm_hint(gtk_widget_get_screen(chat.window),
                                             gdk_atom_intern_static_string("_NET_WM_STATE")))
        return;
    chat.withdrawing = true;
    if (chat.withdrawFallback) g_source_remove(chat.withdrawFallback);
    chat.withdrawFallback = g_timeout_add(1000, withdrawn, nullptr); // a manager that never says so
}

void mapAtTarget() {
    if (!chat.mapPending || chat.withdrawing) return;
    chat.mapPending = false;
    GtkWindow* window = GTK_WINDOW(chat.window);
    gtk_window_deiconify(window); // unmapped: only forgets the iconic state
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    // South-east gravity: the frame's bottom-right corner goes to the target. GTK leaves out a
    // request it made before, though the window has been moved since; the X window is moved too.
    const int x = chat.target.x - width, y = chat.target.y - height;
    gtk_window_move(window, x, y);
    if (GdkWindow* own = gtk_widget_get_window(chat.window)) gdk_window_move(own, x, y);
    gtk_window_set_keep_above(window, TRUE);
    gtk_widget_show(chat.window);
    chat.iconified = chat.minimising = false;
}

gboolean withdrawn(gpointer) {
    chat.withdrawFallback = 0;
    chat.withdrawing = false;
    mapAtTarget();
    return G_SOURCE_REMOVE;
}

// WM_STATE gone or Withdrawn: a change still on its way from before (iconic, normal) is not it.
bool windowManagerLetGo() {
    GdkWindow* window = gtk_widget_get_window(chat.window);
    Display* display = gdk_x11_display_get_xdisplay(gdk_window_get_display(window));
    const Atom wmState = gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(window), "WM_STATE");
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(gdk_window_get_display(window));
    const int status = XGetWindowProperty(display, gdk_x11_window_get_xid(window), wmState, 0, 2, False,
                                          wmState, &type, &format, &count, &after, &data);
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(window));
    const bool gone = status != Success || !data || format != 32 || count < 1 ||
                      reinterpret_cast<const long*>(data)[0] == WithdrawnState;
    if (data) XFree(data);
    return gone;
}

gboolean onPropertyNotify(GtkWidget*, GdkEventProperty* event, gpointer) {
    if (chat.withdrawing && event->atom == gdk_atom_intern_static_string("WM_STATE") &&
        windowManagerLetGo()) {
        if (chat.withdrawFallback) g_source_remove(chat.withdrawFallback);
        // Once the rest of the manager's clean-up has come in too.
        chat.withdrawFallback = g_idle_add_full(G_PRIORITY_LOW, withdrawn, nullptr, nullptr);
    }
    return FALSE;
}

// Maps the window with its frame's bottom-right corner at (right, bottom) without the window
// manager activating it: a window mapped while iconic is raised and focused, a withdrawn one
// mapped anew with focus-on-map off is not.
void restoreWithoutFocus(int right, int bottom) {
    chat.target = {right, bottom, 0, 0};
    chat.mapPending = true;
    withdraw();
    mapAtTarget();
}

void placeAtCorner() {
    GdkDisplay* display = gtk_widget_get_display(chat.window);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area{0, 0, scaled(400), scaled(440)};
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    gtk_window_resize(GTK_WINDOW(chat.window), scaled(380), scaled(420));
    restoreWithoutFocus(area.x + area.width - scaled(20), area.y + area.height - scaled(20));
}

// A minimised window comes back where it was.
void restoreInPlace() {
    restoreWithoutFocus(chat.place.x + chat.place.width, chat.place.y + chat.place.height);
}

void rememberPlace() {
    if (GdkWindow* window = gtk_widget_get_window(chat.window))
        gdk_window_get_frame_extents(window, &chat.place);
}

void sendTyped() {
    const char* typed = gtk_entry_get_text(GTK_ENTRY(chat.input));
    if (!typed || !*typed) return;
    const std::string text = typed; // blanks only are sent as they are
    gtk_entry_set_text(GTK_ENTRY(chat.input), "");
    if (chat.callbacks.send) chat.callbacks.send(text);
}

// The limit counts UTF-16 units; what does not fit is cut on a character boundary.
void onInsertText(GtkEditable* editable, gchar* text, gint length, gint* position, gpointer) {
    const char* end =
        text + (length < 0 ? std::char_traits<char>::length(text) : static_cast<std::size_t>(length));
    const char* current = gtk_entry_get_text(GTK_ENTRY(editable));
    const std::size_t used = utf16Units(current, current + std::char_traits<char>::length(current));
    const std::size_t room = used < inputLimit ? inputLimit - used : 0;
    const char* fits = text;
    for (std::size_t units = 0; fits < end;) {
        const std::size_t next = g_utf8_get_char(fits) > 0xFFFF ? 2 : 1;
        if (units + next > room) break;
        units += next;
        fits = g_utf8_next_char(fits);
    }
    if (fits == end) return;
    g_signal_stop_emission_by_name(editable, "insert-text");
    if (fits > text) {
        g_signal_handlers_block_by_func(editable, reinterpret_cast<gpointer>(onInsertText), nullptr);
        gtk_editable_insert_text(editable, text, static_cast<gint>(fits - text), position);
        g_signal_handlers_unblock_by_func(editable, reinterpret_cast<gpointer>(onInsertText), nullptr);
    }
    gtk_widget_error_bell(GTK_WIDGET(editable));
}

void onConfirm(GtkDialog* dialog, gint response, gpointer) {
    gtk_widget_destroy(GTK_WIDGET(dialog));
    chat.confirm = nullptr;
    if (response == GTK_RESPONSE_YES && chat.callbacks.disconnect) chat.callbacks.disconnect();
}

void onDisconnectClicked(GtkButton*, gpointer) {
    if (!chat.connected) return;
    if (chat.confirm) return gtk_window_present(GTK_WINDOW(chat.confirm));
    chat.confirm = gtk_message_dialog_new(GTK_WINDOW(chat.window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_YES_NO, "%s", "要中斷遠端連線嗎？");
    addBoxIcon(chat.confirm, "dialog-question");
    gtk_window_set_title(GTK_WINDOW(chat.confirm), windowTitle);
    gtk_window_set_keep_above(GTK_WINDOW(chat.confirm), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(chat.confirm), GTK_RESPONSE_YES);
    if (GtkWidget* yes = gtk_dialog_get_widget_for_response(GTK_DIALOG(chat.confirm), GTK_RESPONSE_YES))
        gtk_widget_grab_focus(yes);
    g_signal_connect(chat.confirm, "response", G_CALLBACK(onConfirm), nullptr);
    gtk_window_present(GTK_WINDOW(chat.confirm));
}

// The close button minimises; the window lives as long as the process.
gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer) {
    rememberPlace();
    chat.minimising = true;
    gtk_window_iconify(GTK_WINDOW(chat.window));
    return TRUE;
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer) {
    chat.iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (chat.iconified) chat.minimising = false;
    // Never maximised, also where the window manager offers it despite the hints (openbox does).
    if ((event->changed_mask & event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0)
        gtk_window_unmaximize(GTK_WINDOW(chat.window));
    return FALSE;
}

gboolean onConfigure(GtkWidget*, GdkEvent*, gpointer) {
    if (!chat.iconified && !chat.minimising) rememberPlace();
    return FALSE;
}

// The person has seen it: the urgency ends as the flash ends when the window comes to the front.
gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer) {
    gtk_window_set_urgency_hint(GTK_WINDOW(chat.window), FALSE);
    return FALSE;
}

// Resizable and minimisable, but never maximised. Named one by one: some window managers read
// "all but" as all.
void onRealize(GtkWidget* widget, gpointer) {
    GdkWindow* window = gtk_widget_get_window(widget);
    gdk_window_set_functions(window, static_cast<GdkWMFunction>(GDK_FUNC_RESIZE | GDK_FUNC_MOVE |
                                                                GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
    gdk_window_set_decorations(window, static_cast<GdkWMDecoration>(GDK_DECOR_BORDER | GDK_DECOR_RESIZEH |
                                                                    GDK_DECOR_TITLE | GDK_DECOR_MENU |
                                                                    GDK_DECOR_MINIMIZE));
}

gboolean onHideTimer(gpointer) {
    chat.hideTimer = 0;
    if (chat.connected) return G_SOURCE_REMOVE; // a new session was shown meanwhile
    if (chat.confirm) gtk_widget_destroy(chat.confirm);
    chat.confirm = nullptr;
    chat.mapPending = false;
    withdraw();
    chat.iconified = false;
    clearChatWindow();
    return G_SOURCE_REMOVE;
}

void applyStyle(GtkWidget* window) {
    const std::string css = "#tovrex-chat * { font-family: \"Noto Sans CJK TC\", sans-serif; font-size: " +
                            std::to_string(scaled(15)) +
                            "px; }\n"
                            "#tovrex-chat button, #tovrex-chat entry { min-height: 0; padding-top: 0; "
                            "padding-bottom: 0; }\n"
                            "#tovrex-chat textview text { background-color: rgb(250, 250, 250); }\n";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

GtkWidget* makeHistory() {
    chat.history = gtk_text_view_new();
    GtkTextView* view = GTK_TEXT_VIEW(chat.history);
    gtk_text_view_set_editable(view, FALSE);
    gtk_text_view_set_cursor_visible(view, FALSE);
    gtk_text_view_set_wrap_mode(view, GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_top_margin(view, scaled(2));
    gtk_text_view_set_bottom_margin(view, scaled(2));
    chat.buffer = gtk_text_view_get_buffer(view);
    makeTags(chat.buffer);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(chat.buffer, &end);
    chat.end = gtk_text_buffer_create_mark(chat.buffer, nullptr, &end, FALSE);

    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    // Lines wrap, so nothing scrolls sideways; unlike NEVER, EXTERNAL does not make the laid-out text's
    // width the box's minimum, which would keep a widened window from narrowing again.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_EXTERNAL, GTK_POLICY_ALWAYS);
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller), FALSE);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(scroller), chat.history);
    return scroller;
}

// Margin m around and between the parts; the input row and the disconnect row touch.
void layOut() {
    const int m = scaled(8), h = scaled(28), s = scaled(64), d = scaled(84);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_set_border_width(GTK_CONTAINER(column), static_cast<guint>(m));

    GtkWidget* history = makeHistory();
    gtk_widget_set_vexpand(history, TRUE);
    gtk_widget_set_margin_bottom(history, m);
    gtk_box_pack_start(GTK_BOX(column), history, TRUE, TRUE, 0);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, m);
    chat.input = gtk_entry_new();
    gtk_widget_set_size_request(chat.input, -1, h);
    gtk_widget_set_hexpand(chat.input, TRUE);
    g_signal_connect(chat.input, "insert-text", G_CALLBACK(onInsertText), nullptr);
    g_signal_connect(chat.input, "activate", G_CALLBACK(+[](GtkEntry*, gpointer) { sendTyped(); }), nullptr);
    GtkWidget* send = gtk_button_new_with_label("傳送");
    gtk_widget_set_size_request(send, s, h);
    g_signal_connect(send, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) { sendTyped(); }), nullptr);
    gtk_box_pack_start(GTK_BOX(row), chat.input, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(row), send, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), row, FALSE, FALSE, 0);

    chat.disconnect = gtk_button_new_with_label("中斷連線");
    gtk_widget_set_size_request(chat.disconnect, d, h);
    gtk_widget_set_halign(chat.disconnect, GTK_ALIGN_END);
    gtk_widget_set_sensitive(chat.disconnect, FALSE);
    g_signal_connect(chat.disconnect, "clicked", G_CALLBACK(onDisconnectClicked), nullptr);
    gtk_box_pack_start(GTK_BOX(column), chat.disconnect, FALSE, FALSE, 0);

    gtk_container_add(GTK_CONTAINER(chat.window), column);
}

} // namespace

void ensureChatWindow(ChatWindowCallbacks callbacks, unsigned hideDelayMs) {
    if (chat.window) return;
    chat.callbacks = std::move(callbacks);
    chat.hideDelayMs = hideDelayMs;
    chat.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(chat.window);
    gtk_widget_set_name(chat.window, "tovrex-chat");
    gtk_window_set_role(window, "VemkaChat");
    gtk_window_set_title(window, windowTitle);
    gtk_window_set_icon_name(window, "dialog-information");
    gtk_window_set_default_size(window, scaled(380), scaled(420));
    GdkGeometry minimum{};
    minimum.min_width = scaled(300);
    minimum.min_height = scaled(240);
    gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_window_set_gravity(window, GDK_GRAVITY_SOUTH_EAST);
    // Above the others and never stealing the keyboard, yet it takes the focus when clicked.
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_focus_on_map(window, FALSE);
    applyStyle(chat.window);
    layOut();
    gtk_window_set_focus(window, chat.input);
    g_signal_connect(chat.window, "realize", G_CALLBACK(onRealize), nullptr);
    g_signal_connect(chat.window, "delete-event", G_CALLBACK(onDeleteEvent), nullptr);
    g_signal_connect(chat.window, "window-state-event", G_CALLBACK(onWindowState), nullptr);
    g_signal_connect(chat.window, "configure-event", G_CALLBACK(onConfigure), nullptr);
    gtk_widget_add_events(chat.window, GDK_PROPERTY_CHANGE_MASK);
    g_signal_connect(chat.window, "property-notify-event", G_CALLBACK(onPropertyNotify), nullptr);
    g_signal_connect(chat.window, "focus-in-event", G_CALLBACK(onFocusIn), nullptr);
    gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(chat.window)));
}

void showChatWindow(const std::string& title) {
    if (!chat.window) return;
    chat.connected = true;
    if (chat.hideTimer) g_source_remove(chat.hideTimer);
    chat.hideTimer = 0;
    gtk_window_set_title(GTK_WINDOW(chat.window), plain(title).c_str());
    gtk_widget_set_sensitive(chat.disconnect, TRUE);
    if (!gtk_widget_get_visible(chat.window) || chat.iconified) placeAtCorner();
}

void addChatWindowLine(const ChatLine& line, bool flash) {
    if (!chat.window) return;
    if (line.kind == 0) {
        appendParagraph(line.text, "notice");
    } else {
        const bool host = line.kind == 2;
        if (!line.head.empty()) appendParagraph(line.head, host ? "host-head" : "viewer-head");
        appendParagraph(line.text, host ? "host-text" : "viewer-text");
    }
    scrollToEnd();
    if (!flash) return;
    if (chat.iconified) restoreInPlace();
    if ((gtk_widget_get_visible(chat.window) || chat.mapPending) &&
        !gtk_window_is_active(GTK_WINDOW(chat.window)))
        gtk_window_set_urgency_hint(GTK_WINDOW(chat.window), TRUE);
}

void endChatWindowSession() {
    if (!chat.window) return;
    chat.connected = false;
    gtk_widget_set_sensitive(chat.disconnect, FALSE);
    gtk_window_set_title(GTK_WINDOW(chat.window), "Palvane - 已無遠端連線");
    if (chat.hideTimer) g_source_remove(chat.hideTimer);
    chat.hideTimer = g_timeout_add(chat.hideDelayMs, onHideTimer, nullptr);
}

void clearChatWindow() {
    if (chat.buffer) gtk_text_buffer_set_text(chat.buffer, "", 0);
}
