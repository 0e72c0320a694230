#include "rtc/impl/ws_url.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>

namespace rtc::impl {
namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool isHostChar(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
}

// Printable ASCII without spaces; anything else must arrive percent-encoded.
bool isTargetChar(unsigned char c) {
    return c > 0x20 && c < 0x7f && c != '#';
}

} // namespace

std::optional<WsUrl> parseWsUrl(const std::string& url, std::string& error) {
    WsUrl out;
    auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) {
        error = "missing scheme";
        return std::nullopt;
    }
    std::string scheme = lower(url.substr(0, schemeEnd));
    if (scheme == "ws") {
        out.secure = false;
    } else if (scheme == "wss") {
        out.secure = true;
    } else {
        error = "unsupported scheme (ws:// or wss:// expected)";
        return std::nullopt;
    }
    std::size_t authStart = schemeEnd + 3;
    std::size_t authEnd = url.find_first_of("/?#", authStart);
    if (authEnd == std::string::npos) authEnd = url.size();
    std::string authority = url.substr(authStart, authEnd - authStart);
    std::string rest = url.substr(authEnd);

    if (authority.find('@') != std::string::npos) {
        error = "user information in the URL is not supported";
        return std::nullopt;
    }
    std::string portText;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) {
            error = "unterminated IPv6 address";
            return std::nullopt;
        }
        out.host = authority.substr(1, close - 1);
        boost::system::error_code ec;
        auto addr = boost::asio::ip::make_address(out.host, ec);
        if (ec || !addr.is_v6()) {
            error = "invalid IPv6 address";
            return std::nullopt;
        }
        out.hostIsIp = true;
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                error = "invalid characters after the IPv6 address";
                return std::nullopt;
            }
            portText = after.substr(1);
            if (portText.empty()) {
                error = "empty port";
                return std::nullopt;
            }
        }
    } else {
        auto colon = authority.find(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) {
                error = "empty port";
                return std::nullopt;
            }
        }
        if (out.host.empty()) {
            error = "missing host";
            return std::nullopt;
        }
        if (!std::all_of(out.host.begin(), out.host.end(), [](unsigned char c) { return isHostChar(c); })) {
            error = "invalid host name";
            return std::nullopt;
        }
        boost::system::error_code ec;
        auto addr = boost::asio::ip::make_address(out.host, ec);
        out.hostIsIp = !ec && addr.is_v4();
    }

    if (!portText.empty()) {
        if (portText.size() > 5 ||
            !std::all_of(portText.begin(), portText.end(), [](unsigned char c) { return std::isdigit(c); })) {
            error = "invalid port";
            return std::nullopt;
        }
        int port = std::stoi(portText);
        if (port < 1 || port > 65535) {
            error = "port out of range";
            return std::nullopt;
        }
        out.port = std::to_string(port);
    } else {
        out.port = out.secure ? "443" : "80";
    }

    if (rest.find('#') != std::string::npos) {
        error = "fragments are not allowed in WebSocket URLs";
        return std::nullopt;
    }
    if (!std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return isTargetChar(c); })) {
        error = "invalid characters in the path";
        return std::nullopt;
    }
    out.target = rest.empty() || rest.front() != '/' ? "/" + rest : rest;

    std::string bracketed = out.host.find(':') != std::string::npos ? "[" + out.host + "]" : out.host;
    bool defaultPort = out.port == (out.secure ? "443" : "80");
    out.hostHeader = defaultPort ? bracketed : bracketed + ":" + out.port;
    return out;
}

} // namespace rtc::impl
