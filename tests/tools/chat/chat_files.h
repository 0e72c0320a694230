// Files of the chat tests: chat.json and what the stand-in window writes.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace chattest {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

} // namespace chattest
