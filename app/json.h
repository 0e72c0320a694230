// JSON from outside (server, viewer, files): the one parse entry, typed reads, compact writes, and
// the guard around callbacks that handle it.
#pragma once

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Deep enough for every message and file of ours. Anything deeper is refused before the library
// parses it: copying or walking a value recurses once per level, and 150,000 levels end a thread's
// stack.
constexpr int maxJsonDepth = 64;

// The deepest nesting of objects and arrays in the text, counted without recursion; brackets inside
// strings do not count. The outer value is level 1; a bare number or string is level 0. Meant as a
// guard in front of a real parse, so text that is not JSON gives a number that means nothing.
int jsonNestingDepth(std::string_view text);

// Every parse of outside text: discarded (is_discarded()) when the text is not one JSON document or
// nests deeper than maxJsonDepth. Never throws on bad text.
nlohmann::json parseOutsideJson(std::string_view text);

// A key holds a value of another JSON type, or a number outside the range asked for: the reader
// throws this and the whole message is dropped.
struct BadField : std::exception {
    const char* what() const noexcept override { return "a key holds a value of the wrong type"; }
};

// Typed reads of one key of an object: the fallback when the key is missing, BadField when it holds
// anything else than the type asked for (null included).
std::string readString(const nlohmann::json& message, const char* key, std::string fallback = {});
bool readBool(const nlohmann::json& message, const char* key, bool fallback = false);
// For replies where a wrong type means "not given": the text, else the fallback.
std::string stringOr(const nlohmann::json& message, const char* key, std::string fallback = {});
// A JSON number.
double readNumber(const nlohmann::json& message, const char* key, double fallback = 0);
// A JSON number, or a boolean as 0 or 1, the way the library itself reads a number.
double readNumberOrBool(const nlohmann::json& message, const char* key, double fallback = 0);
// A number (or boolean) cut toward zero that lies within lowest..highest; anything outside, however
// large, is refused before it is converted.
int64_t readInteger(const nlohmann::json& message, const char* key, int64_t lowest, int64_t highest,
                    int64_t fallback = 0);
int32_t readInt32(const nlohmann::json& message, const char* key, int32_t fallback = 0);

// One value as such an integer; nullopt for another type or a value out of range.
std::optional<int64_t> integerIn(const nlohmann::json& value, int64_t lowest, int64_t highest);

// Compact, sorted keys, raw UTF-8; nothing for a string that is not valid UTF-8.
std::optional<std::string> dumpCompact(const nlohmann::json& value);

// Outside text inside a log line: control characters are written as \xNN, so a line break cannot
// start a forged line.
std::string logSafe(const std::string& text);

// Library callbacks and thread bodies: an exception is logged with its area tag and dropped.
void logCallbackFailure(const char* area, const char* what) noexcept;
template <class F> void guarded(const char* area, F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        logCallbackFailure(area, e.what());
    } catch (...) {
        logCallbackFailure(area, nullptr);
    }
}
