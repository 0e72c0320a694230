// rtc/'s side of the log sink.
#pragma once

#include <string>

namespace rtc::impl {

// Hands one line to the installed sink; never throws.
void logError(const std::string& line) noexcept;

// Only inside a catch block: logs prefix + ": " + the text of the exception being handled.
void logException(const char* prefix) noexcept;

} // namespace rtc::impl
