// The line protocol between the host and its window mode, the one process that draws our windows.
//
// GTK is not thread-safe, GDK opens an X connection of its own, and a GTK process ends when its
// display goes, so no window lives inside the host. The host starts its own program file as
// "tovrex --ui --fd=N" as the console user on that user's display, with one end of a stream socket
// pair as descriptor N. The host keeps every decision, text and order; the program only draws what
// it is told and reports what the person does. When the socket closes the program ends.
//
// Each message is one JSON object on one line ("\n"), UTF-8, at most uiMaxLine bytes. The first line
// each way is {"protocol":uiProtocol}: the program sends its own at once and ends with exit code 3
// when the host's first line names another protocol (or none comes within uiGreetingLimit); the host
// logs a program whose first line names another protocol and takes it for one that has ended. Only
// then does the program open the display: when it cannot, it ends with exit code 2. Any later line
// that is not such an object, or that names an unknown op, kind or window, is ignored by either side.
// "window" is a number the host picks, unique among the program's open windows.
//
// host -> program
//   {"op":"show","window":W,"kind":K,...}   open window W of kind K with the texts below
//   {"op":"set","window":W,"control":C,"text":T}   change one control of an open window
//   {"op":"close","window":W}               close W; nothing is reported for it afterwards
// program -> host
//   {"event":"shown","window":W,"xid":X}    W is on the screen and painted (X: its X window id)
//   {"event":"click","window":W,"control":C}   a button of W was pressed
//   {"event":"text","window":W,"control":C,"text":T}   text typed into an entry of W
//   {"event":"check","window":W,"control":C,"checked":B}   a check box of W was ticked (B true) or not
//   {"event":"close","window":W}            the window manager asked to close W; W stays open until
//                                           the host sends "close" (a box without a close of its
//                                           own simply ignores this)
//   {"event":"error","window":W,"reason":R} W could not be shown ("unknown kind")
//
// Kinds (a new window is a new kind: its fields, controls and events listed here):
//   "yesno"  a question box: "title", "text", "default" ("yes" or "no", the focused button).
//            Controls "yes" and "no" (clicks). The window manager's close does not answer it.
//   "message"  a box with one button: "title", "text", "icon" ("info", "warning" or "error"), and
//            "owner", an open window of the program that the box belongs to and that takes no input
//            while it is open. Control "ok" (click); Escape and the window manager's close report
//            "close".
//   "launcher"  the launcher and temporary-session window (role "VemkaLauncher"), a fixed client
//            area of "width" x "height" units of 1/96 inch, centred on the primary monitor. "title"
//            is the window's title, "page" the set of controls shown: "launcher" (heading, subtitle,
//            serverLabel, server, once, install, and remove when "removeShown" is true) or
//            "session" (heading, hint, idLabel, id, passwordLabel, password, status, note, copy,
//            end, and elevate when "elevateShown" is true). Every control's text is a field of its name; "once" and
//            "install" may hold two lines. "set" changes a control's text, "title", "page",
//            "focus" (the text names the control that takes the keyboard) and "clipboard" (the
//            text goes on the clipboard; "copied" is reported once it is there).
//            Clicks: "once", "install", "remove", "elevate", "copy", "end". A click on "once" or
//            "install" comes right after a "text" event with the field "server" as it then reads.
//            Events of its own: {"event":"copied","window":W}.
//   "install" the install form, 480 x 330 at 96 dpi, scaled to the screen's: "title", "heading",
//            "serverLabel", "server", "explanation", "codeLabel", "nameLabel", "name", "consentLabel",
//            "consent" (true or false), "installLabel", "cancelLabel", and optionally "enabled",
//            "hidden" and "focus" as for "set". Entries "server", "code" (digits only, at most 6) and
//            "name" (at most 60 characters) report "text" on every change; check box "consent"
//            reports "check"; buttons "install" (the default, also pressed by Enter in an entry) and
//            "cancel" report "click". "set" takes "title", "heading", "explanation", "result" (the
//            result line), "resultColour" ("green" or "red"), "install" (its label), "enabled" and
//            "hidden" (the inputs server, code, name, consent, install and cancel that take input, or
//            that are not shown, separated by blanks; the others the opposite) and "focus" (a control).
//
// The chat window runs in a mode of its own, "tovrex --chat-ui <base>": the host listens on two
// Unix stream sockets, "<base>-out" and "<base>-in", before it starts the program, which connects
// "-out" first, then "-in", and trusts each only when its listener is root or its own account
// (SO_PEERCRED). One compact JSON object per line with sorted keys, invalid UTF-8 replaced; a line
// that is not an object or names another command is ignored, and a line over 64 KiB ends the
// connection.
//   host -> program ("-out")
//     {"cmd":"show","text":T}   show the session (title T, cut to 256 characters)
//     {"cmd":"line","kind":K,"head":H,"text":T,"flash":true}   one entry; K 0 notice, 1 viewer,
//                                 2 this computer (others as 1); "flash" only when set
//     {"cmd":"clear"}           empty the history
//     {"cmd":"hide"}            the session ended: hidden after 8 s (TOVREX_CHAT_HIDE_MS in tests)
//   program -> host ("-in")
//     {"ev":"send","text":T}    the person sent T
//     {"ev":"disconnect"}       the person confirmed ending the session
// The first line each way is {"protocol":uiProtocol}, as on the windows' socket: the host logs a
// program of another protocol and lets it go; the program ends at a host of another one.
// Exit codes: 0 when the host closes "-out" (or the connection was dropped), 1 when the two sockets
// are not there or one cannot be connected or trusted, 2 when the display cannot be opened (checked
// once the sockets are found, before they are connected), 3 when the host's first line names another
// protocol.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

inline constexpr std::size_t uiMaxLine = 256 * 1024;
// Raised whenever a message changes meaning: a program file swapped in by an update may be of
// another release than the host that starts it.
inline constexpr int uiProtocol = 1;
inline constexpr std::chrono::seconds uiGreetingLimit{10};

// The number a protocol line names; -1 for any other line.
inline int64_t uiProtocolOf(const std::string& line) {
    const nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
    auto protocol = message.is_object() ? message.find("protocol") : message.end();
    return message.is_object() && protocol != message.end() && protocol->is_number_integer()
               ? protocol->get<int64_t>()
               : -1;
}
