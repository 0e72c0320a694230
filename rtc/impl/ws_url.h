// "ws://" and "wss://" URLs, split into what the connection needs.
#pragma once

#include <optional>
#include <string>

namespace rtc::impl {

struct WsUrl {
    bool secure = false;
    std::string host; // without brackets; an IP literal or a DNS name
    bool hostIsIp = false;
    std::string port;       // always set (80 / 443 by default)
    std::string target;     // path and query, at least "/"
    std::string hostHeader; // host (bracketed for IPv6) and the port when it is not the default
};

// Nullopt with a short reason in error when the URL is not usable.
std::optional<WsUrl> parseWsUrl(const std::string& url, std::string& error);

} // namespace rtc::impl
