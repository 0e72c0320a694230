#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

struct Utf8Case {
    const char* name;
    std::string in;
    std::u16string out;
};

TEST(PlatformText, Utf8ToUtf16_ConvertsAndReplacesMalformedInput) {
    const Utf8Case cases[] = {
        {"empty", "", u""},
        {"ascii", "abc", u"abc"},
        {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"cjk", "\xe9\x81\xa0\xe7\xab\xaf", u"\u9060\u7aef"},
        {"astral", "\xf0\x9f\x98\x80", u"\U0001F600"},
        {"lone continuation", "a\x80z", u"a\uFFFDz"},
        {"invalid lead", "\xff", u"\uFFFD"},
        {"overlong two bytes", "\xc0\xaf", u"\uFFFD\uFFFD"},
        {"overlong three bytes", "\xe0\x80\xaf", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"truncated at end", "ab\xe6\x97", u"ab\uFFFD"},
        {"truncated before ascii", "\xe6\x97z", u"\uFFFDz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8ToUtf16(c.in), c.out) << c.name;
        // The code points come from the same decoding, malformed sequences included.
        std::u16string units;
        for (char32_t cp : utf8ToCodePoints(c.in)) {
            if (cp < 0x10000) {
                units += static_cast<char16_t>(cp);
            } else {
                units += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
                units += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            }
        }
        EXPECT_EQ(units, c.out) << c.name;
    }
}

struct Utf16Case {
    const char* name;
    std::u16string in;
    std::string out;
};

TEST(PlatformText, Utf16ToUtf8_ConvertsAndReplacesUnpairedSurrogates) {
    const Utf16Case cases[] = {
        {"empty", u"", ""},
        {"ascii", u"host", "host"},
        {"embedded zero", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        {"cjk", u"\u9060\u7aef", "\xe9\x81\xa0\xe7\xab\xaf"},
        {"pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
        {"lone high", std::u16string(1, char16_t(0xD83D)), "\xef\xbf\xbd"},
        {"lone low", std::u16string(1, char16_t(0xDE00)) + u"x", "\xef\xbf\xbdx"},
        {"reversed pair", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf16ToUtf8(c.in), c.out) << c.name;
}

TEST(PlatformText, RepairUtf8_KeepsValidTextAndReplacesTheRest) {
    EXPECT_TRUE(isValidUtf8(""));
    EXPECT_TRUE(isValidUtf8("plain \xe9\x81\xa0 \xf0\x9f\x98\x80"));
    EXPECT_FALSE(isValidUtf8("bad\xfe"));
    EXPECT_FALSE(isValidUtf8("\xed\xb0\x80"));
    EXPECT_EQ(repairUtf8("ok \xe9\x81\xa0"), "ok \xe9\x81\xa0");
    EXPECT_EQ(repairUtf8("name\xff.txt"), "name\xef\xbf\xbd.txt");
    EXPECT_TRUE(isValidUtf8(repairUtf8("\xc3\x28\xa0\xa1\xe2\x28\xa1")));
}

TEST(PlatformText, ComputerName_IsNeverEmpty) {
    EXPECT_FALSE(computerName().empty());
}

TEST(PlatformBase64, RoundTripsEverySizeAndByte) {
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    for (std::size_t n = 0; n <= bytes.size(); n += 1 + n / 3) {
        const std::string part = bytes.substr(0, n);
        const std::string text = base64Encode(part);
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
        const auto back = base64Decode(text);
        EXPECT_EQ(std::string(back.begin(), back.end()), part) << n;
    }
    EXPECT_EQ(base64Encode(""), "");
    EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64Encode("fo"), "Zm8=");
}

TEST(PlatformBase64, DecodeRefusesMalformedText) {
    struct Case {
        std::string in;
        std::string out; // "!" marks failure
    };
    const Case cases[] = {
        {"", "!"},
        {"Zm9vYmFy", "foobar"},
        {"Zm8=", "fo"},
        {"Zg==", "f"},
        {"Zm8", "fo"},
        {"Zm9v\r\nYmFy", "foobar"},
        {"Zm9v!mFy", "!"},
        {"Z", "!"},
        {"Zg=", "!"},
        {"Zg===", "!"},
        {"Zg==Zg==", "!"},
        {"=Zg=", "!"},
        {"Zm9v YmFy", "foobar"},
        {std::string("Zg\0=", 4), "!"},
    };
    for (const auto& c : cases) {
        const auto got = base64Decode(c.in);
        if (c.out == "!")
            EXPECT_TRUE(got.empty()) << c.in;
        else
            EXPECT_EQ(std::string(got.begin(), got.end()), c.out) << c.in;
    }
}

TEST(PlatformSha256Hex, KnownDigests) {
    EXPECT_EQ(sha256Hex(nullptr, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "abc";
    EXPECT_EQ(sha256Hex(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PlatformWindowsErrors, NearestCodeForEachErrno) {
    const struct {
        int error;
        unsigned long code;
    } cases[] = {
        {0, 0},           {ENOENT, 2},         {ENOTDIR, 3},  {EMFILE, 4},   {EACCES, 5},
        {EPERM, 5},       {EISDIR, 5},         {EBADF, 6},    {ENOMEM, 8},   {EXDEV, 17},
        {EROFS, 19},      {EBUSY, 32},         {ETXTBSY, 32}, {EAGAIN, 33},  {ENOSYS, 50},
        {EEXIST, 80},     {EINVAL, 87},        {EPIPE, 109},  {ENOSPC, 112}, {EDQUOT, 112},
        {ENOTEMPTY, 145}, {ENAMETOOLONG, 206}, {EFBIG, 223},  {EIO, 1117},   {ETIMEDOUT, 1460},
        {ELOOP, 1921},    {EDOM, 31},          {-1, 31},      {100000, 31},
    };
    for (const auto& c : cases)
        EXPECT_EQ(windowsErrorCode(c.error), c.code) << "errno " << c.error;
    EXPECT_EQ(withWindowsError("could not open", windowsErrorCode(EACCES)),
              "could not open (Windows error 5)");
}

} // namespace
