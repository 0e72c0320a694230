// The texts of the launcher window that come from data: what the server field shows, what it gives
// back, and how an ID is read out.
#pragma once

#include <string>

// The server as the field shows it: "wss://" is left off, any other scheme stays.
std::string serverEditText(const std::string& server);
// Without blanks and tabs at either end; nothing else is touched.
std::string trimBlanks(const std::string& text);
// A blank before every third character, so that "123456789" reads "123 456 789".
std::string formatIdGroups(const std::string& id);
// What the copy button puts on the clipboard.
std::string credentialsText(const std::string& id, const std::string& password);
