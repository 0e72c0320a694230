#include "app/not_built.h"

#include <cstdio>

int modeNotBuilt(const std::string& mode) {
    std::printf("%s: this mode is not built yet\n", mode.c_str());
    std::fflush(stdout);
    return 1;
}
