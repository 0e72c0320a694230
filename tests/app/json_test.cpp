#include "app/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

using nlohmann::json;

namespace {

std::string nested(std::size_t levels, const std::string& inside = "") {
    return std::string(levels, '[') + inside + std::string(levels, ']');
}

std::string nestedObjects(std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i)
        text += "{\"a\":";
    text += "1";
    return text + std::string(levels, '}');
}

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
    struct Case {
        std::string text;
        int depth;
    };
    const Case cases[] = {
        {"", 0},
        {"1", 0},
        {R"("[[[{{{")", 0},
        {"[]", 1},
        {"{}", 1},
        {R"({"a":[1,{"b":[]}]})", 4},
        {R"(["]]]]", [["[[[["]]])", 3},
        {R"(["\"[[[", ["\\", [1]]])", 3}, // an escaped quote does not end the string
        {R"(["\\", [[["\\\"]"]]]])", 4},  // a backslash escaping a backslash does
        {R"({"k\u005b":"\u005d"})", 1},   // escaped brackets are just characters
        {nested(64), 64},
        {nested(65), 65},
        {nestedObjects(64), 64},
        {nestedObjects(65), 65},
        {"[" + nested(10) + "," + nested(20) + "]", 21},
    };
    for (const Case& c : cases)
        EXPECT_EQ(jsonNestingDepth(c.text), c.depth) << c.text;
}

TEST(JsonDepth, TwoHundredThousandLevelsAreCountedWithoutRecursion) {
    EXPECT_EQ(jsonNestingDepth(nested(200000)), 200000);
    EXPECT_EQ(jsonNestingDepth(nestedObjects(200000)), 200000);
}

TEST(OutsideJson, SixtyFourLevelsParseAndSixtyFiveAreRefusedWhole) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {nested(64), true},
        {nested(65), false},
        {nestedObjects(64), true},
        {nestedObjects(65), false},
        {R"({"type":"join","iceServers":)" + nested(63) + "}", true},
        {R"({"type":"join","iceServers":)" + nested(64) + "}", false},
        {nested(10000), false},
        {nested(200000), false},
        {nestedObjects(200000), false},
        // Brackets in strings are no nesting, and a deep string does not stop a shallow message.
        {R"({"s":")" + std::string(100000, '[') + R"("})", true},
        {"[" + nested(64) + "", false}, // unclosed and too deep
        {"[1,2", false},
        {"{} {}", false},
        {"", false},
    };
    for (const Case& c : cases) {
        const json value = parseOutsideJson(c.text);
        EXPECT_EQ(!value.is_discarded(), c.accepted)
            << c.text.substr(0, 80) << " (" << c.text.size() << " bytes)";
    }
}

TEST(OutsideJson, AnAcceptedValueIsTheLibrarysOwnParse) {
    const std::string text = R"({"b":[1,2.5,"x"],"a":{"c":null}})";
    EXPECT_EQ(parseOutsideJson(text), json::parse(text));
}

TEST(JsonReaders, MissingKeysGiveTheFallbackAndWrongTypesThrow) {
    const json m = {{"s", "text"}, {"b", true}, {"n", 2.5}, {"i", 7}, {"z", nullptr}};
    EXPECT_EQ(readString(m, "s"), "text");
    EXPECT_EQ(readString(m, "missing", "dflt"), "dflt");
    EXPECT_TRUE(readBool(m, "b"));
    EXPECT_TRUE(readBool(m, "missing", true));
    EXPECT_EQ(readNumber(m, "n"), 2.5);
    EXPECT_EQ(readNumber(m, "i"), 7.0);
    EXPECT_EQ(readNumber(m, "missing", 3), 3.0);
    EXPECT_EQ(readNumberOrBool(m, "b"), 1.0);
    EXPECT_EQ(readNumberOrBool(m, "n"), 2.5);

    EXPECT_EQ(stringOr(m, "s", "dflt"), "text");
    EXPECT_EQ(stringOr(m, "b", "dflt"), "dflt"); // a wrong type is "not given" here
    EXPECT_EQ(stringOr(m, "missing"), "");

    EXPECT_THROW(readString(m, "b"), BadField);
    EXPECT_THROW(readString(m, "z"), BadField);
    EXPECT_THROW(readBool(m, "s"), BadField);
    EXPECT_THROW(readBool(m, "i"), BadField);
    EXPECT_THROW(readNumber(m, "b"), BadField);
    EXPECT_THROW(readNumber(m, "s"), BadField);
    EXPECT_THROW(readNumberOrBool(m, "z"), BadField);
    EXPECT_THROW(readNumber(json{{"x", std::numeric_limits<double>::infinity()}}, "x"), BadField);
}

TEST(JsonReaders, IntegersAreRangeCheckedBeforeConversion) {
    constexpr int64_t min32 = std::numeric_limits<int32_t>::min(),
                      max32 = std::numeric_limits<int32_t>::max();
    struct Case {
        const char* value; // the JSON text of the value
        bool ok;
        int64_t expected;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"true", true, 1},
        {"false", true, 0},
        {"2.9", true, 2},
        {"-2.9", true, -2},
        {"2147483647", true, max32},
        {"-2147483648", true, min32},
        {"2147483647.9", true, max32},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"1e300", false, 0},
        {"-1e300", false, 0},
        {"18446744073709551615", false, 0},
        {"-9223372036854775808", false, 0},
        {"9.3e18", false, 0},
        {"\"5\"", false, 0},
        {"null", false, 0},
        {"[1]", false, 0},
    };
    for (const Case& c : cases) {
        const json message = parseOutsideJson(std::string(R"({"k":)") + c.value + "}");
        ASSERT_FALSE(message.is_discarded()) << c.value;
        if (c.ok) {
            EXPECT_EQ(readInt32(message, "k"), c.expected) << c.value;
        } else {
            EXPECT_THROW(readInt32(message, "k"), BadField) << c.value;
        }
    }
    EXPECT_EQ(readInt32(json::object(), "k", 15), 15);

    // The wider reader: the edges of 64 bits, and a caller's own range.
    constexpr int64_t min64 = std::numeric_limits<int64_t>::min(),
                      max64 = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(integerIn(json::parse("9223372036854775807"), min64, max64), max64);
    EXPECT_EQ(integerIn(json::parse("-9223372036854775808"), min64, max64), min64);
    EXPECT_EQ(integerIn(json::parse("9223372036854775808"), min64, max64), std::nullopt);
    EXPECT_EQ(integerIn(json::parse("9.223372036854775808e18"), min64, max64), std::nullopt);
    EXPECT_EQ(integerIn(json::parse("-9.223372036854775808e18"), min64, max64), min64);
    EXPECT_EQ(integerIn(json::parse("1e300"), min64, max64), std::nullopt);
    EXPECT_EQ(readInteger(json{{"p", 65535}}, "p", 1, 65535), 65535);
    EXPECT_THROW(readInteger(json{{"p", 65536}}, "p", 1, 65535), BadField);
    EXPECT_THROW(readInteger(json{{"p", 0}}, "p", 1, 65535), BadField);
}

TEST(JsonText, CompactDumpAndLogSafeText) {
    EXPECT_EQ(dumpCompact(json{{"b", 1}, {"a", "é"}}), R"({"a":"é","b":1})");
    EXPECT_EQ(dumpCompact(json{{"a", "\xff"}}), std::nullopt);
    EXPECT_EQ(logSafe("viewer\n[signal] forged\r\x01\x7f ok é"),
              "viewer\\x0a[signal] forged\\x0d\\x01\\x7f ok é");
}

} // namespace
