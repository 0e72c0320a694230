#include "fuzz/fuzz_support.h"

#include "app/json.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace fuzzsupport {

namespace {
std::string privateFolder;
// libFuzzer ends a bounded run with exit(): the folder goes with it.
void removePrivateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(privateFolder, ignored);
}
} // namespace

const std::string& quietPrivateProcess() {
    static const std::string folder = [] {
        char pattern[] = "/tmp/tovrex-fuzz-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        std::string home = pattern;
        privateFolder = home;
        std::atexit(removePrivateFolder);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
        // System folders and the console session too: a viewer message may reach the file transfer,
        // which must find nobody at the console rather than a real user's folders.
        ::setenv("TOVREX_ROOT", (home + "/root").c_str(), 1);
        ::setenv("TOVREX_STUN_HOST", "127.0.0.1", 1);
        ::unsetenv("DISPLAY");
        std::fflush(stdout);
        int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDIN_FILENO);
            ::close(devNull);
        }
        return home;
    }();
    return folder;
}

nlohmann::json parseLikeHost(std::string_view text) {
    return parseOutsideJson(text);
}

} // namespace fuzzsupport
