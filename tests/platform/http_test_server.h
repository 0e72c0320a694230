// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system), plain or TLS, with canned replies.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

struct CannedReply {
    int status = 200;
    std::string body;
    std::string headers;       // extra header lines, each ending with CRLF
    std::size_t announced = 0; // Content-Length when above the body's size (the rest never comes)
};

class HttpTestServer {
public:
    // certFile/keyFile empty: plain HTTP.
    HttpTestServer(const std::string& certFile = "", const std::string& keyFile = "");
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    void reply(const std::string& path, CannedReply r);
    std::string url(const std::string& path) const; // scheme://127.0.0.1:port + path
    int hits(const std::string& path) const;
    std::string lastUserAgent() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
