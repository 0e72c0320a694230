#include "app/json.h"

#include "app/log.h"

#include <cmath>
#include <cstdio>
#include <limits>

using nlohmann::json;

int jsonNestingDepth(std::string_view text) {
    int depth = 0, deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i; // the escaped character cannot end the string
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > deepest) deepest = depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return deepest;
}

json parseOutsideJson(std::string_view text) {
    if (jsonNestingDepth(text) > maxJsonDepth) return json(json::value_t::discarded);
    return json::parse(text, nullptr, false);
}

std::string readString(const json& message, const char* key, std::string fallback) {
    auto it = message.find(key);
    if (it == message.end()) return fallback;
    if (!it->is_string()) throw BadField{};
    return it->get<std::string>();
}

std::string stringOr(const json& message, const char* key, std::string fallback) {
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool readBool(const json& message, const char* key, bool fallback) {
    auto it = message.find(key);
    if (it == message.end()) return fallback;
    if (!it->is_boolean()) throw BadField{};
    return it->get<bool>();
}

double readNumber(const json& message, const char* key, double fallback) {
    auto it = message.find(key);
    if (it == message.end()) return fallback;
    if (!it->is_number()) throw BadField{};
    const double value = it->get<double>();
    if (!std::isfinite(value)) throw BadField{};
    return value;
}

double readNumberOrBool(const json& message, const char* key, double fallback) {
    auto it = message.find(key);
    if (it != message.end() && it->is_boolean()) return it->get<bool>() ? 1 : 0;
    return readNumber(message, key, fallback);
}

std::optional<int64_t> integerIn(const json& value, int64_t lowest, int64_t highest) {
    int64_t whole = 0;
    if (value.is_boolean()) {
        whole = value.get<bool>() ? 1 : 0;
    } else if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        whole = static_cast<int64_t>(v);
    } else if (value.is_number_integer()) {
        whole = value.get<int64_t>();
    } else if (value.is_number_float()) {
        // Checked against the exact powers of two, so that 1e300 is refused before the conversion.
        const double v = std::trunc(value.get<double>());
        constexpr double limit = 9223372036854775808.0; // 2^63
        if (!(v >= -limit && v < limit)) return std::nullopt;
        whole = static_cast<int64_t>(v);
    } else {
        return std::nullopt;
    }
    if (whole < lowest || whole > highest) return std::nullopt;
    return whole;
}

int64_t readInteger(const json& message, const char* key, int64_t lowest, int64_t highest, int64_t fallback) {
    auto it = message.find(key);
    if (it == message.end()) return fallback;
    const auto value = integerIn(*it, lowest, highest);
    if (!value) throw BadField{};
    return *value;
}

int32_t readInt32(const json& message, const char* key, int32_t fallback) {
    return static_cast<int32_t>(readInteger(message, key, std::numeric_limits<int32_t>::min(),
                                            std::numeric_limits<int32_t>::max(), fallback));
}

std::optional<std::string> dumpCompact(const json& value) {
    try {
        return value.dump();
    } catch (...) {
        return std::nullopt;
    }
}

std::string logSafe(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

void logCallbackFailure(const char* area, const char* what) noexcept {
    try {
        logLine(std::string(area) + " callback failed" + (what ? std::string(": ") + what : std::string()));
    } catch (...) {
    }
}
