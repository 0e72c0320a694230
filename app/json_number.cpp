#include "app/json_number.h"

#include <cmath>
#include <limits>

bool jsonToInt32(const nlohmann::json& value, int32_t& out) {
    constexpr auto lowest = std::numeric_limits<int32_t>::min();
    constexpr auto highest = std::numeric_limits<int32_t>::max();
    if (value.is_boolean()) {
        out = value.get<bool>() ? 1 : 0;
        return true;
    }
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(highest)) return false;
        out = static_cast<int32_t>(v);
        return true;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        if (v < lowest || v > highest) return false;
        out = static_cast<int32_t>(v);
        return true;
    }
    if (value.is_number_float()) {
        const double v = std::trunc(value.get<double>());
        if (!std::isfinite(v) || v < lowest || v > highest) return false;
        out = static_cast<int32_t>(v);
        return true;
    }
    return false;
}
