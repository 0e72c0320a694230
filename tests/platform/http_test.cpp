#include "http_test_server.h"
#include "platform/platform.h"
#include "support/test_certs.h"
#include "temp_env.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace {

class PlatformHttp : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* proxy :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            env.set(proxy, std::nullopt);
        TempEnv::writeFile(env.path("root/etc/ssl/certs/ca-certificates.crt"),
                           TempEnv::readFile(testsupport::testCerts().caPem));
    }

    static std::string text(const std::vector<uint8_t>& body) {
        return std::string(body.begin(), body.end());
    }

    TempEnv env;
};

TEST_F(PlatformHttp, PlainGetHonoursTheCapAndTheStatus) {
    HttpTestServer server;
    server.reply("/ok", {200, "hello", "", 0});
    server.reply("/hundred", {200, std::string(100, 'x'), "", 0});
    server.reply("/cut", {200, "only ten b", "", 1000});
    server.reply("/empty", {200, "", "", 0});

    std::vector<uint8_t> body;
    std::string error = "untouched";
    ASSERT_TRUE(httpGet(server.url("/ok"), body, 4096, error));
    EXPECT_EQ(text(body), "hello");
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(server.lastUserAgent(), "tovrex-update/0.12.3");

    EXPECT_TRUE(httpGet(server.url("/hundred"), body, 100, error));
    EXPECT_EQ(body.size(), 100u);
    EXPECT_FALSE(httpGet(server.url("/hundred"), body, 99, error));
    EXPECT_EQ(error, "response too large");

    body = {1, 2, 3};
    EXPECT_FALSE(httpGet(server.url("/missing"), body, 4096, error));
    EXPECT_EQ(error, "HTTP 404");
    EXPECT_EQ(body, (std::vector<uint8_t>{1, 2, 3}));

    EXPECT_FALSE(httpGet(server.url("/cut"), body, 4096, error));
    EXPECT_EQ(error, "read failed");

    body = {9};
    EXPECT_TRUE(httpGet(server.url("/empty"), body, 4096, error));
    EXPECT_TRUE(body.empty());
}

TEST_F(PlatformHttp, BadUrlsAndUnreachableHosts) {
    std::vector<uint8_t> body;
    std::string error;
    for (const std::string& url :
         std::vector<std::string>{"not a url", "/relative/path", "ftp://127.0.0.1/file", "",
                                  "http://127.0.0.1/" + std::string(2100, 'p')}) {
        EXPECT_FALSE(httpGet(url, body, 4096, error));
        EXPECT_EQ(error, "bad URL " + url);
    }

    // A port that nobody listens on any more.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    close(fd);
    EXPECT_FALSE(
        httpGet("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", body, 4096, error));
    EXPECT_EQ(error, "request failed (Windows error 12029)");
}

TEST_F(PlatformHttp, HttpsTrustsOnlyTheSystemStore) {
    const auto& certs = testsupport::testCerts();
    HttpTestServer trusted(certs.serverPem, certs.serverKey);
    HttpTestServer untrusted(certs.untrustedServerPem, certs.untrustedServerKey);
    HttpTestServer wrongName(certs.otherNamePem, certs.otherNameKey);
    for (auto* s : {&trusted, &untrusted, &wrongName})
        s->reply("/v", {200, "{\"version\":\"1\"}", "", 0});

    std::vector<uint8_t> body;
    std::string error;
    ASSERT_TRUE(httpGet(trusted.url("/v"), body, 4096, error)) << error;
    EXPECT_EQ(text(body), "{\"version\":\"1\"}");
    EXPECT_FALSE(httpGet(untrusted.url("/v"), body, 4096, error));
    EXPECT_EQ(error, "request failed (Windows error 12175)");
    EXPECT_FALSE(httpGet(wrongName.url("/v"), body, 4096, error));
    EXPECT_EQ(error, "request failed (Windows error 12175)");
    EXPECT_EQ(untrusted.hits("/v"), 0);
}

TEST_F(PlatformHttp, RedirectsAreFollowedButNeverFromHttpsToHttp) {
    const auto& certs = testsupport::testCerts();
    HttpTestServer plain;
    HttpTestServer secure(certs.serverPem, certs.serverKey);
    plain.reply("/file", {200, "payload", "", 0});
    plain.reply("/moved", {302, "", "Location: /file\r\n", 0});
    plain.reply("/loop", {301, "", "Location: /loop\r\n", 0});
    plain.reply("/up", {307, "", "Location: " + secure.url("/down") + "\r\n", 0});
    secure.reply("/file", {200, "secure payload", "", 0});
    secure.reply("/moved", {308, "", "Location: /file\r\n", 0});
    secure.reply("/down", {302, "", "Location: " + plain.url("/file") + "\r\n", 0});

    std::vector<uint8_t> body;
    std::string error;
    ASSERT_TRUE(httpGet(plain.url("/moved"), body, 4096, error)) << error;
    EXPECT_EQ(text(body), "payload");
    ASSERT_TRUE(httpGet(secure.url("/moved"), body, 4096, error)) << error;
    EXPECT_EQ(text(body), "secure payload");

    const int before = plain.hits("/file");
    EXPECT_FALSE(httpGet(secure.url("/down"), body, 4096, error));
    EXPECT_EQ(error, "HTTP 302");
    EXPECT_FALSE(httpGet(plain.url("/up"), body, 4096, error)); // once secure, always secure
    EXPECT_EQ(error, "HTTP 302");
    EXPECT_EQ(plain.hits("/file"), before);

    EXPECT_FALSE(httpGet(plain.url("/loop"), body, 4096, error));
    EXPECT_EQ(error, "request failed (Windows error 12156)");
}

TEST(PlatformHttpBaseUrl, MapsOnlyTheWebSocketSchemes) {
    const std::pair<std::string, std::string> cases[] = {
        {"wss://host.example/path", "https://host.example/path"},
        {"ws://host:8080", "http://host:8080"},
        {"https://host/", "https://host/"},
        {"WSS://host", "WSS://host"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(httpBaseUrl(in), out) << in;
}

TEST(PlatformRootExport, WritesEveryCertificateOfTheStoreAsCrlfPem) {
    TempEnv env;
    const auto& certs = testsupport::testCerts();
    const std::string store = env.path("root/etc/ssl/certs/ca-certificates.crt");
    TempEnv::writeFile(store,
                       TempEnv::readFile(certs.caPem) +
                           "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
                           "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n" +
                           TempEnv::readFile(certs.untrustedCaPem));

    const ExportedCertificates exported = exportRootCertificates();
    EXPECT_EQ(exported.count, 2u);
    const std::string& path = exported.path;
    ASSERT_EQ(path, privateTempDir() + "/tovrex-root-ca.pem");
    EXPECT_EQ(TempEnv::modeOf(path), 0600u);
    const std::string pem = TempEnv::readFile(path);
    std::size_t begins = 0;
    for (std::size_t p = pem.find("-----BEGIN CERTIFICATE-----\r\n"); p != std::string::npos;
         p = pem.find("-----BEGIN CERTIFICATE-----\r\n", p + 1))
        ++begins;
    EXPECT_EQ(begins, 2u);
    EXPECT_EQ(pem.find("\n", pem.find("\r\n") + 2) - 1, pem.find("\r\n", pem.find("\r\n") + 2));

    // The same certificates, whatever the line ends.
    std::string a = TempEnv::readFile(certs.caPem),
                b = pem.substr(0, pem.find("-----END CERTIFICATE-----\r\n") + 27);
    std::erase(a, '\n');
    std::erase(b, '\n');
    std::erase(b, '\r');
    EXPECT_EQ(a, b);

    TempEnv::writeFile(store, "no certificates here\n");
    const ExportedCertificates none = exportRootCertificates();
    EXPECT_EQ(none.path, "");
    EXPECT_EQ(none.count, 0u);
}

} // namespace
