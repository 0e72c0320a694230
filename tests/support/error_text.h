// The text of the runtime error a call throws, for tests that compare error texts.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace testsupport {

// Empty when the call throws none.
inline std::string errorText(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

} // namespace testsupport
