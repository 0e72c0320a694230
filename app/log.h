#pragma once

#include <string>

// One English log line, opened by its area tag ("[session] ..."), to standard output, flushed.
void logLine(const std::string& text);
