// Base64 and SHA-256 over OpenSSL.
#include "platform/platform.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace {

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

constexpr uint64_t maxHashedFile = 0x10000000;

std::string hexOf(const unsigned char* digest, unsigned int length) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

} // namespace

std::string base64Encode(const uint8_t* data, std::size_t size) {
    if (size == 0 || data == nullptr) return {};
    if (size > (std::size_t(INT32_MAX) / 4) * 3) return {};
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    if (n < 0) return {};
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string base64Encode(const std::string& bytes) {
    return base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::vector<uint8_t> base64Decode(const std::string& text) {
    // Line breaks and blanks between groups are tolerated; anything else outside the alphabet fails.
    std::string clean;
    clean.reserve(text.size());
    std::size_t padding = 0;
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
        if (c == '=')
            ++padding;
        else if (!isBase64Char(c) || padding > 0) // data after padding is malformed
            return {};
        clean += c;
    }
    if (clean.empty() || padding > 2) return {};
    const std::size_t dataChars = clean.size() - padding;
    if (padding > 0 && clean.size() % 4 != 0) return {};
    if (dataChars % 4 == 1) return {};
    // Unpadded input is completed so the decoder sees whole groups.
    while (clean.size() % 4 != 0) {
        clean += '=';
        ++padding;
    }
    if (clean.size() > INT32_MAX) return {};
    std::vector<uint8_t> out(clean.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                                  static_cast<int>(clean.size()));
    if (n < 0 || static_cast<std::size_t>(n) < padding) return {};
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

std::string sha256Hex(const uint8_t* data, std::size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    static const uint8_t none = 0;
    if (EVP_Digest(data ? data : &none, size, digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
        return {};
    return hexOf(digest, length);
}

std::string sha256OfFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) >= maxHashedFile) {
        close(fd);
        return {};
    }
    const auto trailer = readConfigTrailer(fd);
    std::size_t left = static_cast<std::size_t>(st.st_size) - (trailer ? trailer->size : 0);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    std::vector<uint8_t> buffer(1 << 16);
    off_t offset = 0;
    while (ok && left > 0) {
        const ssize_t n = pread(fd, buffer.data(), std::min(left, buffer.size()), offset);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0 && EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n)) == 1;
        if (ok) {
            left -= static_cast<std::size_t>(n);
            offset += n;
        }
    }
    close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length != 32) return {};
    return hexOf(digest, length);
}
