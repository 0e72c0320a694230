#include "app/entry.h"
#include "ui/window_modes.h"

#include <cstdio>
#include <unistd.h>

// Detached threads may still run: end without static destructors, after flushing.
int main(int argc, char** argv) {
    // The window modes come first: GTK runs in them alone, and nothing of the host has started.
    const std::optional<int> window = runWindowMode(argc, argv);
    const int code = window ? *window : runMain(argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}
