#pragma once

// The process entry: chooses the mode and runs it; the result is the exit code.
int runMain(int argc, char** argv);
