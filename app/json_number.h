#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

// A JSON number (or boolean) as a 32-bit integer, cut toward zero. False for any other type and for
// values outside 32 bits, so a huge number from a peer or a file is refused, never converted.
bool jsonToInt32(const nlohmann::json& value, int32_t& out);
