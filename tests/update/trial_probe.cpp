// Stands in for a downloaded program on its trial run. UPDATE_PROBE_MODE says how it behaves:
// "ok" exits 0 when it was started as "<program> --version" in the folder UPDATE_PROBE_FOLDER names,
// "fail" exits 3, "hang" never ends (nor does a child it leaves behind in its group), "stubborn"
// ignores SIGTERM and SIGHUP and never ends, after writing its pid to the file UPDATE_PROBE_PIDFILE
// names.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    const char* mode = std::getenv("UPDATE_PROBE_MODE");
    if (!mode) return 4;
    if (std::strcmp(mode, "fail") == 0) return 3;
    if (std::strcmp(mode, "hang") == 0) {
        if (fork() == 0)
            for (;;)
                pause();
        for (;;)
            pause();
    }
    if (std::strcmp(mode, "stubborn") == 0) {
        std::signal(SIGTERM, SIG_IGN);
        std::signal(SIGHUP, SIG_IGN);
        const char* pidFile = std::getenv("UPDATE_PROBE_PIDFILE");
        const std::string temp = std::string(pidFile ? pidFile : "") + ".part";
        if (FILE* out = pidFile ? std::fopen(temp.c_str(), "w") : nullptr) {
            std::fprintf(out, "%d\n", static_cast<int>(getpid()));
            std::fclose(out);
            std::rename(temp.c_str(), pidFile); // whoever reads it sees the whole number
        }
        for (;;)
            pause();
    }
    char folder[4096];
    const char* expected = std::getenv("UPDATE_PROBE_FOLDER");
    const bool inFolder = expected && getcwd(folder, sizeof folder) && std::string(folder) == expected;
    return std::strcmp(mode, "ok") == 0 && argc == 2 && std::string(argv[1]) == "--version" && inFolder ? 0
                                                                                                        : 5;
}
