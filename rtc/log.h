// Where rtc/ reports what goes wrong inside it. The program's entry installs the host log here.
#pragma once

#include <functional>
#include <string>

namespace rtc {

// Gets one whole line, already opened by its area tag ("[webrtc] ...", "[signal] ..."). Called on
// engine and socket threads, so it must be thread-safe and must not call back into rtc/.
using LogSink = std::function<void(const std::string& line)>;

// Any thread, any time; an empty sink drops the lines again. Lines before the first sink are lost.
void setLogSink(LogSink sink);

} // namespace rtc
