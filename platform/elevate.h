// Running this program again with root's rights, through polkit's pkexec.
#pragma once

#include <string>
#include <vector>

enum class Elevation { Started, Declined, Failed };

// Runs this program again elevated (pkexec) with these arguments (argv, never a command line).
// Started: the elevated program runs (its output moved to its log) or has ended; Declined:
// the person said no or dismissed the prompt (pkexec 126/127); Failed: pkexec could not run.
// Returns only once the program has started or pkexec has ended: pkexec authorises its parent, so the
// caller must still be there while the person answers.
Elevation restartElevated(const std::vector<std::string>& arguments);

// The same through another pkexec program (tests).
Elevation restartElevatedWith(const std::string& pkexec, const std::vector<std::string>& arguments);
