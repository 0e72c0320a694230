#include "tools/files/transfer.h"

#include "platform/platform.h"

namespace {

// Linux names hold 255 bytes; the rest is room for " (999)".
constexpr std::size_t maxNameBytes = 240;
constexpr std::size_t maxNameUnits = 200;

// Controls, and the marks that turn the direction of what follows: a name must show as what it is.
bool isUnsafe(char16_t unit) {
    return unit < 32 || unit == 0x7F || (unit >= 0x80 && unit <= 0x9F) ||
           (unit >= 0x202A && unit <= 0x202E) || (unit >= 0x2066 && unit <= 0x2069);
}

bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

std::string sanitizeFileName(const std::string& name) {
    std::u16string text = utf8ToUtf16(name);
    const auto slash = text.find_last_of(u"\\/");
    if (slash != std::u16string::npos) text.erase(0, slash + 1);
    for (char16_t& unit : text)
        if (isUnsafe(unit) || std::u16string_view(u"<>:\"|?*").find(unit) != std::u16string_view::npos)
            unit = u'_';
    while (!text.empty() && (text.back() == u'.' || text.back() == u' '))
        text.pop_back();
    if (text.empty()) text = u"file";
    if (text.size() > maxNameUnits) {
        text.erase(0, text.size() - maxNameUnits);
        // The cut may leave half of a surrogate pair at the front.
        if (text.front() >= 0xDC00 && text.front() <= 0xDFFF) text.erase(0, 1);
    }
    std::string result = utf16ToUtf8(text);
    if (result.size() > maxNameBytes) {
        std::size_t start = result.size() - maxNameBytes;
        while (start < result.size() && isContinuationByte(result[start]))
            ++start;
        result.erase(0, start);
    }
    return result;
}

std::string numberedName(const std::string& name, int n) {
    if (n < 2) return name;
    const auto dot = name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot != 0;
    const std::string base = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : std::string();
    return base + " (" + std::to_string(n) + ")" + extension;
}

std::string uniqueTargetPath(const std::string& folder, const std::string& name,
                             const std::function<bool(const std::string&)>& taken) {
    std::string candidate = folder + "/" + name;
    for (int n = 2; n < 1000 && taken(candidate); ++n)
        candidate = folder + "/" + numberedName(name, n);
    return candidate;
}
