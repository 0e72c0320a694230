// host.json as a hand edit or a torn write may leave it: loaded from a real file in a private folder.
#include "app/settings.h"
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const std::string path = [] {
        setConfigDir(fuzzsupport::quietPrivateProcess() + "/settings");
        return settingsPath(SettingsScope::User); // creates the folder
    }();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    const bool written = std::fwrite(data, 1, size, file) == size;
    if (std::fclose(file) != 0 || !written) std::abort();
    Settings settings;
    (void)readSettings(settings, SettingsScope::User);
    return 0;
}
