// What every fuzz target shares: a quiet, private process, and the host's own parse of outside text.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzzsupport {

// Log lines to /dev/null (libFuzzer reports on stderr), HOME, the XDG folders and TOVREX_ROOT in a
// fresh temporary folder, no display, STUN on loopback. Returns that folder.
const std::string& quietPrivateProcess();

// The input as text.
inline std::string_view text(const uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Takes the next line (without its line break) off the front of the input.
inline std::string_view takeLine(std::string_view& input) {
    const std::size_t end = std::min(input.find('\n'), input.size());
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(std::min(end + 1, input.size()));
    return line;
}

// JSON from outside, parsed the way the host parses the server's and the viewer's messages.
nlohmann::json parseLikeHost(std::string_view text);

} // namespace fuzzsupport
