// UTF-8 and UTF-16 conversion with replacement of malformed input, the computer name.
#include "platform/platform.h"

#include <unistd.h>

#include <climits>

namespace {

constexpr char32_t replacement = 0xFFFD;

// Decodes one code point at pos and advances pos. A malformed sequence yields U+FFFD and consumes
// its maximal valid prefix (at least one byte), as the Unicode recommendation for replacement says.
char32_t decodeOne(const std::string& s, std::size_t& pos, bool& ok) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    ok = true;
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F; // no encoded surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++pos;
        ok = false;
        return replacement;
    }
    std::size_t i = pos + 1;
    for (int k = 0; k < need; ++k, ++i) {
        if (i >= s.size()) {
            pos = i;
            ok = false;
            return replacement;
        }
        const unsigned char b = byte(i);
        const unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
        if (b < min || b > max) {
            pos = i;
            ok = false;
            return replacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    pos = i;
    return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::u16string utf8ToUtf16(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    bool ok = true;
    while (pos < text.size()) {
        const char32_t cp = decodeOne(text, pos, ok);
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return out;
}

std::string utf16ToUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            appendUtf8(out, replacement); // unpaired surrogate
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

std::string repairUtf8(const std::string& text) {
    if (isValidUtf8(text)) return text;
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t pos = 0;
    bool ok = true;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t cp = decodeOne(text, pos, ok);
        if (ok)
            out.append(text, start, pos - start);
        else
            appendUtf8(out, cp);
    }
    return out;
}

std::u32string utf8ToCodePoints(const std::string& text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    bool ok = true;
    while (pos < text.size())
        out += decodeOne(text, pos, ok);
    return out;
}

bool isValidUtf8(const std::string& text) {
    std::size_t pos = 0;
    bool ok = true;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        decodeOne(text, pos, ok);
        if (!ok) return false;
    }
    return true;
}

std::string computerName() {
    char name[HOST_NAME_MAX + 2] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "PC";
    return repairUtf8(name);
}
