// Typed reads of server and viewer messages, compact writes, and the callback guard.
#pragma once

#include "app/log.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace signaljson {

// A key holds a value of another JSON type: the whole message is dropped.
struct BadField : std::exception {
    const char* what() const noexcept override { return "a key holds a value of the wrong type"; }
};

inline std::string readString(const nlohmann::json& message, const char* key, std::string fallback = {}) {
    auto it = message.find(key);
    if (it == message.end()) return fallback;
    if (!it->is_string()) throw BadField{};
    return it->get<std::string>();
}

inline bool readBool(const nlohmann::json& message, const char* key, bool fallback = false) {
    auto it = message.find(key);
    if (it == message.end()) return fallback;
    if (!it->is_boolean()) throw BadField{};
    return it->get<bool>();
}

// Compact, sorted keys, raw UTF-8; nothing for a string that is not valid UTF-8.
inline std::optional<std::string> dumpCompact(const nlohmann::json& value) {
    try {
        return value.dump();
    } catch (...) {
        return std::nullopt;
    }
}

// A server-given name inside a log line: control characters cannot start a forged line.
inline std::string forLog(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// Library callbacks and thread bodies: an exception is logged with its area tag and dropped.
template <class F> void guarded(const char* area, F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        try {
            logLine(std::string(area) + " callback failed: " + e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            logLine(std::string(area) + " callback failed");
        } catch (...) {
        }
    }
}

} // namespace signaljson
