#pragma once

#include <string>

// The consent box's program; by default "tovrex-consent" beside the running program.
void setConsentBoxProgram(const std::string& path);
