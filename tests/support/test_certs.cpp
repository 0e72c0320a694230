/*
 * Builds throwaway X.509 certificates with OpenSSL and writes them as PEM files for TLS tests. The
 * first caller creates a temporary folder with two self-signed authorities, one meant to be
 * trusted and one not, and later certificates are signed by one of the two. Both public functions
 * take the same mutex and work on one shared state object, whose destructor deletes the folder. An
 * OpenSSL or file call that is checked and fails throws a runtime_error naming the step.
 */
#include "support/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

namespace testsupport {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

// The context gives OpenSSL the issuer and subject certificates, from which values such as "hash"
// and "keyid:always" are computed. The fields they read must therefore be set on those
// certificates before this runs.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    // X509_add_ext stores its own copy, so the extension made here still has to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// issuer/issuerKey null: self-signed.
Cert makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, bool isCa,
              const std::string& altNames) {
    // Counts up without a lock of its own, relying on callers that hold stateMutex. Distinct
    // serials matter because one issuer must not use the same number twice.
    static long serial = 1;
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Valid from an hour ago, which tolerates small clock differences, until 7 * 24 * 3600 =
    // 604800 seconds from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // A self-signed certificate is its own signer, so its subject name has to be filled in before
    // it is copied as the issuer name below.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (isCa) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        // Certificates issued later refer to this identifier through their authority key
        // identifier, so a CA without it could not satisfy "keyid:always".
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        if (!altNames.empty()) addExtension(cert.get(), signer, NID_subject_alt_name, altNames);
    }
    if (issuer) addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    // Signing comes last because the signature covers the fields and extensions set above.
    // X509_sign returns the signature's length, or 0 on failure.
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

void writeCert(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "open certificate file");
    bool ok = PEM_write_X509(f, cert) == 1;
    // Closed before the check, so a failed write does not leave the file open when check throws.
    std::fclose(f);
    check(ok, "PEM_write_X509");
}

void writeKey(const std::string& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "open key file");
    bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    check(ok, "PEM_write_PrivateKey");
}

struct Authority {
    Key key;
    Cert cert;
};

struct State {
    TestCerts paths;
    Authority ca;
    Authority untrusted;

    ~State() {
        // The error code overload keeps a failed removal from throwing out of a destructor at
        // exit.
        std::error_code ec;
        if (!paths.dir.empty()) std::filesystem::remove_all(paths.dir, ec);
    }
};

std::mutex stateMutex;

Authority makeAuthority(const std::string& name, const std::string& path) {
    Authority a{newKey(), nullptr};
    a.cert = makeCert(a.key.get(), name, nullptr, nullptr, true, "");
    writeCert(path, a.cert.get());
    return a;
}

// Callers hold stateMutex.
State& state() {
    static State st;
    if (st.paths.dir.empty()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tovrex-certs-XXXXXX").string();
        // mkdtemp replaces the X characters inside tmpl itself, so from here on tmpl is the real
        // folder name.
        check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
        st.paths.dir = tmpl;
        st.paths.caPem = tmpl + "/ca.pem";
        st.paths.untrustedCaPem = tmpl + "/untrusted-ca.pem";
        st.ca = makeAuthority("tovrex test CA", st.paths.caPem);
        st.untrusted = makeAuthority("tovrex untrusted CA", st.paths.untrustedCaPem);
    }
    return st;
}

CertPair issue(State& st, const std::string& dir, const std::string& baseName,
               const std::vector<std::string>& dns, const std::vector<std::string>& ips, bool byUntrusted) {
    std::string alt;
    for (const auto& d : dns)
        alt += (alt.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : ips)
        alt += (alt.empty() ? "" : ",") + std::string("IP:") + ip;
    Authority& signer = byUntrusted ? st.untrusted : st.ca;
    Key key = newKey();
    Cert cert = makeCert(key.get(), dns.empty() ? "tovrex test server" : dns.front(), signer.cert.get(),
                         signer.key.get(), false, alt);
    CertPair out{dir + "/" + baseName + ".pem", dir + "/" + baseName + ".key"};
    writeCert(out.cert, cert.get());
    writeKey(out.key, key.get());
    return out;
}

} // namespace

const TestCerts& testCerts() {
    std::lock_guard lock(stateMutex);
    State& st = state();
    // serverPem is filled in only after all three certificates are issued, so it doubles as the
    // mark that the set is complete.
    if (st.paths.serverPem.empty()) {
        const std::vector<std::string> localIps{"127.0.0.1", "::1"};
        auto server = issue(st, st.paths.dir, "server", {"localhost"}, localIps, false);
        auto other = issue(st, st.paths.dir, "other-name", {"other.invalid"}, {}, false);
        auto untrusted = issue(st, st.paths.dir, "untrusted-server", {"localhost"}, localIps, true);
        st.paths.serverPem = server.cert;
        st.paths.serverKey = server.key;
        st.paths.otherNamePem = other.cert;
        st.paths.otherNameKey = other.key;
        st.paths.untrustedServerPem = untrusted.cert;
        st.paths.untrustedServerKey = untrusted.key;
    }
    return st.paths;
}

CertPair issueServerCert(const std::string& dir, const std::string& baseName,
                         const std::vector<std::string>& dnsNames,
                         const std::vector<std::string>& ipAddresses, bool byUntrustedCa) {
    std::lock_guard lock(stateMutex);
    return issue(state(), dir, baseName, dnsNames, ipAddresses, byUntrustedCa);
}

} // namespace testsupport
