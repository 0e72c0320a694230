// The system trust store, shared by the HTTP client and the signalling connection.
#include "platform/internal.h"
#include "platform/platform.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace {

// PEM as the Windows build writes it: 64-character base64 lines, CRLF line ends.
std::string pemOf(const unsigned char* der, std::size_t size) {
    const std::string text = base64Encode(der, size);
    std::string out = "-----BEGIN CERTIFICATE-----\r\n";
    for (std::size_t i = 0; i < text.size(); i += 64)
        out += text.substr(i, 64) + "\r\n";
    out += "-----END CERTIFICATE-----\r\n";
    return out;
}

} // namespace

namespace platform_detail {

std::string trustStorePath() {
    const std::string root = rootPrefix();
    if (!root.empty()) {
        const std::string ours = root + "/etc/ssl/certs/ca-certificates.crt";
        struct stat st {};
        if (stat(ours.c_str(), &st) == 0) return ours;
    }
    return "/etc/ssl/certs/ca-certificates.crt";
}

} // namespace platform_detail

ExportedCertificates exportRootCertificates() {
    const std::string dir = privateTempDir();
    if (dir.empty()) return {};
    const std::string path = dir + "/tovrex-root-ca.pem";

    std::string pem;
    std::size_t count = 0;
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_file(platform_detail::trustStorePath().c_str(), "rb"), &BIO_free);
    while (in) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(in.get(), &name, &header, &data, &length) != 1) break;
        // Only blocks that really are certificates count; anything else in the bundle is skipped.
        if (std::string(name) == "CERTIFICATE" && length > 0) {
            const unsigned char* p = data;
            X509* cert = d2i_X509(nullptr, &p, length);
            if (cert != nullptr && p == data + length) {
                pem += pemOf(data, static_cast<std::size_t>(length));
                ++count;
            }
            X509_free(cert);
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    ERR_clear_error(); // the end of the bundle leaves a "no start line" behind
    if (!writeFileAtomically(path, pem, 0600)) count = 0;
    if (count == 0) return {};
    return {path, count};
}
