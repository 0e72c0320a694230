#include "app/log.h"

#include <cstdio>

void logLine(const std::string& text) {
    // One write per line, so lines from several threads do not interleave in an unbuffered log.
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}
