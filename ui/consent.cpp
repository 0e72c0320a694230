#include "ui/ui.h"

int askConsoleUser(const std::string&, int) { return -1; }
