#pragma once

#include "app/options.h"
#include "app/settings.h"

#include <functional>

// The process entry: chooses the mode and runs it; the result is the exit code.
int runMain(int argc, char** argv);

// What the command line sets for the whole process (the settings folder, dry input), done once after
// parsing and before any mode runs.
void applyProcessOptions(const Options& options);

// Console enrolment: fills the settings' id, token and name on success.
using ConsoleEnroll = std::function<bool(Options&, Settings&)>;
// The settings part of a console run: the saved settings, first-run prompts and the enrolment
// question. -1 to go on with the host run (options then carry server, id, token and name), else
// the exit code.
int prepareConsoleRun(Options& options, Settings& settings, const ConsoleEnroll& enroll);
