// Both sides of an elevated restart for the tests.
//   elevate_probe ask REPORT stay|end ARGUMENT...   restarts itself elevated as "report REPORT stay|end
//                                                   ARGUMENT..." and prints Started, Declined or Failed
//   elevate_probe report REPORT stay|end ARGUMENT...  (the elevated side) writes REPORT: its uid, its
//                                                   pid, the user data and private temporary
//                                                   folders, the display and account
//                                                   its windows would use, then one line per argument;
//                                                   then "stay" moves its output away and waits to be
//                                                   killed, "end" exits at once
#include "platform/elevate.h"
#include "platform/platform.h"
#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string mode = argv[1];
    const std::vector<std::string> rest(argv + 2, argv + argc);
    if (mode == "ask") {
        std::vector<std::string> arguments = {"report"};
        arguments.insert(arguments.end(), rest.begin(), rest.end());
        const Elevation result = restartElevated(arguments);
        std::puts(result == Elevation::Started    ? "Started"
                  : result == Elevation::Declined ? "Declined"
                                                  : "Failed");
        return 0;
    }
    if (mode != "report") return 2;
    const std::string report = rest[0];
    {
        std::ofstream out(report + ".part");
        const auto windows = sessionForWindows();
        out << getuid() << "\n"
            << getpid() << "\n"
            << userDataDir() << "\n"
            << privateTempDir() << "\n"
            << (windows ? windows->display : "-") << "\n"
            << (windows ? windows->user.name : "-") << "\n";
        for (std::size_t i = 2; i < rest.size(); ++i)
            out << rest[i] << "\n";
    }
    std::rename((report + ".part").c_str(), report.c_str());
    if (rest[1] != "stay") return 0;
    const int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    for (;;)
        pause();
}
