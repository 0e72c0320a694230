#include "app/entry.h"

#include <cstdio>
#include <cstring>

int runMain(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tovrex 0.12.3\n");
        return 0;
    }
    std::printf("usage: tovrex [options]\n");
    return argc > 1 && std::strcmp(argv[1], "--help") == 0 ? 0 : 1;
}
