#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace rtc {

using Binary = std::vector<uint8_t>;
// A received message: binary or text.
using Message = std::variant<Binary, std::string>;

} // namespace rtc
