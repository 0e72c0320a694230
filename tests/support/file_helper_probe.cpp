// The file helper's mode alone, for tests that run it as another account: the whole program works
// the same way but is far larger to copy where that account can run it.
#include "platform/fileop/worker.h"

#include <cstring>

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], fileop::modeSwitch) == 0) return fileop::runFileHelper();
    return 2;
}
