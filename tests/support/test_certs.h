// Test certificates made at run time with OpenSSL, so no key material lives in the tree.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct CertPair {
    std::string cert; // PEM file
    std::string key;  // PEM file (unencrypted)
};

struct TestCerts {
    std::string dir;       // temporary folder holding every file below
    std::string caPem;     // the test CA: trust this one
    std::string serverPem; // "localhost", 127.0.0.1 and ::1, issued by the test CA
    std::string serverKey;
    std::string otherNamePem; // only "other.invalid", issued by the test CA (host-name mismatch)
    std::string otherNameKey;
    std::string untrustedCaPem;     // a second CA that nobody trusts
    std::string untrustedServerPem; // the localhost names, issued by the untrusted CA
    std::string untrustedServerKey;
};

// Made once per process in a fresh temporary folder that is removed at exit. Thread-safe.
const TestCerts& testCerts();

// A further server certificate issued by the test CA (or the untrusted one) for the given DNS
// names and IP addresses, written as <dir>/<baseName>.pem and <dir>/<baseName>.key.
CertPair issueServerCert(const std::string& dir, const std::string& baseName,
                         const std::vector<std::string>& dnsNames,
                         const std::vector<std::string>& ipAddresses, bool byUntrustedCa = false);

} // namespace testsupport
