// The launcher's texts that come from data: the server field both ways, the ID's groups and the
// clipboard text.
#include "ui/launcher.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LauncherTexts, TheServerFieldShowsAndGivesBack) {
    struct Case {
        std::string server, shown;
    } shown[] = {
        {"wss://remote.example.com", "remote.example.com"},
        {"wss://remote.example.com:8443/host", "remote.example.com:8443/host"},
        {"ws://127.0.0.1:8080/host", "ws://127.0.0.1:8080/host"},
        {"https://remote.example.com", "https://remote.example.com"},
        {"wss:/", "wss:/"},
        {"", ""},
    };
    for (const Case& c : shown)
        EXPECT_EQ(serverEditText(c.server), c.shown) << c.server;

    struct Trim {
        std::string text, trimmed;
    } trims[] = {
        {"  remote.example.com\t", "remote.example.com"},
        {"\t \t", ""},
        {"", ""},
        {" a b ", "a b"},
        {"\nhost\r", "\nhost\r"}, // only blanks and tabs
        {"\u3000host", "\u3000host"},
    };
    for (const Trim& c : trims)
        EXPECT_EQ(trimBlanks(c.text), c.trimmed) << c.text;
}

TEST(LauncherTexts, TheIdReadsInGroupsOfThree) {
    struct Case {
        std::string id, grouped;
    } cases[] = {
        {"123456789", "123 456 789"},
        {"12345678", "123 456 78"},
        {"123", "123"},
        {"1234", "123 4"},
        {"12", "12"},
        {"", ""},
        {"一二三四", "一二三 四"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatIdGroups(c.id), c.grouped) << c.id;
    EXPECT_EQ(credentialsText("123456789", "4711"), "ID：123 456 789\r\n密碼：4711");
}

} // namespace
