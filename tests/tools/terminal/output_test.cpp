#include "tools/terminal/output.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

const std::string nonce = "0123456789abcdef";
const std::string rs = "\x1e";

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// One step: bytes written into the pipe at a time, or, with no bytes, an idle pass at that time.
struct Step {
    std::string bytes;
    int64_t at;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    bool finish;
    std::vector<std::string> expected; // "out:<text>", "ready:<admin>:<cwd>:<user>", "end:<seq>:<exit>:<cwd>"
};

std::string describe(const ShellEvent& event) {
    switch (event.kind) {
    case ShellEvent::Text:
        return "out:" + event.text;
    case ShellEvent::Ready:
        return "ready:" + std::to_string(event.admin) + ":" + event.cwd + ":" + event.user;
    case ShellEvent::End:
        return "end:" + std::to_string(event.seq) + ":" + std::to_string(event.exit) + ":" + event.cwd;
    }
    return {};
}

// The bytes go through a real pipe, read back in whatever pieces the pipe gives.
std::vector<std::string> run(const Case& c) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    ShellOutput output(nonce);
    std::vector<std::string> seen;
    auto collect = [&] {
        for (const auto& event : output.take())
            seen.push_back(describe(event));
    };
    for (const auto& step : c.steps) {
        if (step.bytes.empty()) {
            output.idle(step.at);
        } else {
            std::thread writer([&] {
                EXPECT_EQ(write(fds[1], step.bytes.data(), step.bytes.size()),
                          static_cast<ssize_t>(step.bytes.size()));
            });
            std::string buffer(65536, '\0');
            std::size_t got = 0;
            while (got < step.bytes.size()) {
                const ssize_t n = read(fds[0], buffer.data(), buffer.size());
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
                output.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), step.at);
            }
            writer.join();
        }
        collect();
    }
    if (c.finish) output.finish();
    collect();
    close(fds[0]);
    close(fds[1]);
    return seen;
}

TEST(ShellOutput, LinesMarkersPartialLinesAndCharacters) {
    const std::string end = rs + "TVEND" + nonce + " ";
    const std::string ready = rs + "TVREADY" + nonce + " ";
    const std::string euro = "\xe2\x82\xac";
    const std::vector<Case> cases = {
        {"ready line", {{ready + "1 /root/my dir|root\n", 0}}, false, {"ready:1:/root/my dir:root"}},
        {"ready line without a bar", {{ready + "0 /home/ann\n", 0}}, false, {"ready:0:/home/ann:"}},
        {"output then its end",
         {{"hello\r\n", 0}, {end + "4 3 /tmp/a b\n", 1}},
         false,
         {"out:hello\n", "end:4:3:/tmp/a b"}},
        {"end marker inside a line", {{"abc" + end + "5 0 /tmp\n", 0}}, false, {"out:abc", "end:5:0:/tmp"}},
        {"marker of another nonce is output",
         {{rs + "TVENDffffffffffffffff 1 0 /\n", 0}, {"", 200}},
         false,
         {"out:" + rs + "TVENDffffffffffffffff 1 0 /\n"}},
        {"batch waits 100 ms", {{"a\n", 0}, {"", 99}, {"", 100}}, false, {"out:a\n"}},
        {"16 KiB goes out at once",
         {{std::string(16383, 'x') + "\n", 0}},
         false,
         {"out:" + std::string(16383, 'x') + "\n"}},
        {"partial line after 300 ms",
         {{"prompt> ", 0}, {"", 299}, {"", 300}, {"", 400}},
         false,
         {"out:prompt> "}},
        {"partial line keeps back a multi-byte character",
         {{"x" + euro, 0}, {"", 300}, {"", 400}, {"y\n", 500}, {"", 600}},
         false,
         {"out:x", "out:" + euro + "y\n"}},
        {"partial line keeps back an incomplete character",
         {{"x\xe2\x82", 0}, {"", 300}, {"", 400}, {"\xac\n", 500}, {"", 600}},
         false,
         {"out:x", "out:" + euro + "\n"}},
        {"partial line that starts with a separator waits", {{end.substr(0, 4), 0}, {"", 1000}}, false, {}},
        {"partial line sends nothing of a marker's start",
         {{"abc" + end.substr(0, 6), 0}, {"", 300}, {"", 400}, {end.substr(6) + "1 0 /\n", 500}},
         false,
         {"out:abc", "end:1:0:/"}},
        {"bad marker fields", {{end + "x y /\n", 0}, {end + "7 z\n", 0}}, false, {"end:-1:0:/", "end:7:0:"}},
        {"invalid UTF-8 repaired", {{"a\xff\n", 0}, {"", 100}}, false, {"out:a\xef\xbf\xbd\n"}},
        {"short lines go out in batches cut at the line that fills one",
         {{repeat("ab\n", 10000), 0}, {"", 100}},
         false,
         {"out:" + repeat("ab\n", 5462), "out:" + repeat("ab\n", 10000 - 5462)}},
        {"lines with CR, separators and broken characters among plain ones",
         {{"a\r\nb\n" + rs + "x\nc\xe2\x82\nd\r\n", 0}, {"", 100}},
         false,
         {"out:a\nb\n" + rs + "x\nc\xef\xbf\xbd\nd\n"}},
        {"the end flushes what is left", {{"tail", 0}}, true, {"out:tail\n"}},
        {"the cap never splits an end marker",
         {{std::string(ShellOutput::lineCap - 3, 'y') + end.substr(0, 6), 0}, {end.substr(6) + "1 0 /\n", 1}},
         false,
         {"out:" + std::string(ShellOutput::lineCap - 3, 'y'), "end:1:0:/"}},
        {"the cap keeps back a marker until its line break",
         {{std::string(ShellOutput::lineCap - 3, 'y') + end + "2 0 /a", 0}, {"/b\n", 1}},
         false,
         {"out:" + std::string(ShellOutput::lineCap - 3, 'y'), "end:2:0:/a/b"}},
        {"output that keeps coming goes out within the batch time",
         {{"a\n", 0}, {"b\n", 10}, {"c\n", 50}, {"d\n", 100}, {"e\n", 110}},
         false,
         {"out:a\nb\nc\nd\n"}},
        {"a line longer than the cap goes out in part",
         {{std::string(ShellOutput::lineCap + 1, 'y'), 0}},
         false,
         {"out:" + std::string(ShellOutput::lineCap + 1, 'y')}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c), c.expected) << c.name;
}

// CR LF lines are cut in one pass: 4 MiB of them in one read. The limit only catches a pass that goes
// back over the rest of the buffer for each line.
TEST(ShellOutput, CarriageReturnLinesAreCutInLinearTime) {
    const std::string input = repeat("a\r\n", (4 << 20) / 3);
    ShellOutput output(nonce);
    const auto start = std::chrono::steady_clock::now();
    output.feed(input, 0);
    output.finish();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t bytes = 0;
    for (const auto& event : output.take()) {
        ASSERT_EQ(event.kind, ShellEvent::Text);
        bytes += event.text.size();
    }
    EXPECT_EQ(bytes, input.size() / 3 * 2);
    std::printf("[figure] 4 MiB of \"a\\r\\n\" in one feed: %.3f s\n", seconds);
    EXPECT_LT(seconds, 5.0);
}

} // namespace
