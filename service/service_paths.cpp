// Where the service, its program and its machine-wide data live on this system.
#include "platform/platform.h"
#include "service/service.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool exists(const std::string& path, bool directory) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    return directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

} // namespace

bool isProcessElevated() {
    return geteuid() == 0;
}

std::string machineDataDir() {
    return machineProgramDataDir() + "/vemka/host";
}

std::string installTargetPath() {
    return rootPrefix() + "/opt/vemka/host/tovrex";
}

std::string serviceUnitPath() {
    return rootPrefix() + "/etc/systemd/system/VemkaHost.service";
}

std::string runitServiceDir() {
    return rootPrefix() + "/etc/sv/VemkaHost";
}

bool isServiceInstalled() {
    return exists(serviceUnitPath(), false) || exists(runitServiceDir(), true);
}
