#pragma once

#include <string>

void setConsoleUtf8();
std::string readConsoleLine(bool echo);
std::string promptLine(const std::string& prompt);
std::string promptHidden(const std::string& prompt);
void setConsoleTitle(const std::string& text);
void waitForEnter();
// Standard output and standard error go to the file from now on (append, unbuffered).
void redirectOutputToLogFile(const std::string& path);
