#include "app/entry.h"

#include <cstdio>
#include <unistd.h>

// Detached threads may still run: end without static destructors, after flushing.
int main(int argc, char** argv) {
    const int code = runMain(argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}
