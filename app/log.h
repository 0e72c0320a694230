#pragma once

#include <functional>
#include <string>

// One English log line, opened by its area tag ("[session] ..."), to standard output, flushed.
void logLine(const std::string& text);

// While a sink is installed, every line goes to it (without its line end) instead of standard output:
// tests read the log there. Either call may come from any thread; once it returns, the old sink is no
// longer being written to (unless the caller is itself a sink's line). What a sink throws is dropped.
using LogSink = std::function<void(const std::string& line)>;
void setLogSink(LogSink sink);
void resetLogSink();
