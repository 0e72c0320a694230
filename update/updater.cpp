// Stand-in until the self-updater is built.
#include "update/update.h"

bool checkForUpdate(const std::string&, std::string& result) {
    result = "--check-update: this mode is not built yet\n";
    return false;
}
