#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
std::string run(const std::string& args, int& status) {
    std::string command = std::string(std::getenv("TOVREX_BINARY")) + " " + args;
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    std::array<char, 4096> buffer;
    while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe))
        out.append(buffer.data(), n);
    status = WEXITSTATUS(pclose(pipe));
    return out;
}
} // namespace

TEST(Entry, VersionLine) {
    int status = -1;
    EXPECT_EQ(run("--version", status), "tovrex 0.12.3\n");
    EXPECT_EQ(status, 0);
}
