// The STUN and TURN servers that a "join" offers the peer connection.
#include "session/session.h"

#include <cctype>
#include <cstdlib>
#include <limits>

namespace {

// A public STUN service; tests point TOVREX_STUN_HOST at loopback.
constexpr const char* defaultStunHost = "stun.l.google.com";
constexpr uint16_t defaultStunPort = 19302;

// Leading blanks, an optional sign, then decimal digits that fit 32 bits; what follows is ignored.
bool parsePort(const std::string& text, long& port) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::size_t digitsStart = i;
    long long value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(std::numeric_limits<int32_t>::max()) + 1) return false;
        ++i;
    }
    if (i == digitsStart) return false;
    if (negative) value = -value;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        return false;
    port = static_cast<long>(value);
    return true;
}

void addUrl(const std::string& url, const std::string& username, const std::string& credential,
            std::vector<rtc::IceServer>& out) {
    auto colon = url.find(':');
    if (colon == std::string::npos) return;
    std::string scheme = url.substr(0, colon);
    std::string rest = url.substr(colon + 1);
    std::string transport = "udp";
    if (auto query = rest.find('?'); query != std::string::npos) {
        std::string tail = rest.substr(query);
        if (auto t = tail.find("transport="); t != std::string::npos) transport = tail.substr(t + 10);
        rest = rest.substr(0, query);
    }
    long port = scheme == "turns" ? 5349 : 3478;
    std::string host = rest;
    if (auto last = rest.rfind(':'); last != std::string::npos) {
        host = rest.substr(0, last);
        if (!parsePort(rest.substr(last + 1), port)) return;
    }
    // A port number outside 1..65535 names no server: skipped rather than cut to 16 bits.
    if (port < 1 || port > 65535 || host.empty()) return;

    rtc::IceServer server;
    server.hostname = host;
    server.port = static_cast<uint16_t>(port);
    if (scheme == "stun") {
        server.type = rtc::IceServer::Type::Stun;
    } else if (scheme == "turn" || scheme == "turns") {
        server.type = rtc::IceServer::Type::Turn;
        server.username = username;
        server.password = credential;
        server.relayType = scheme == "turns"    ? rtc::IceServer::RelayType::TurnTls
                           : transport == "tcp" ? rtc::IceServer::RelayType::TurnTcp
                                                : rtc::IceServer::RelayType::TurnUdp;
    } else {
        return;
    }
    out.push_back(std::move(server));
}

} // namespace

std::vector<rtc::IceServer> parseIceServers(const nlohmann::json& iceServers) {
    std::vector<rtc::IceServer> out;
    if (iceServers.is_array()) {
        for (const auto& element : iceServers) {
            if (!element.is_object()) continue;
            auto user = element.find("username");
            auto credential = element.find("credential");
            if ((user != element.end() && !user->is_string()) ||
                (credential != element.end() && !credential->is_string()))
                continue;
            std::string username = user != element.end() ? user->get<std::string>() : std::string();
            std::string password =
                credential != element.end() ? credential->get<std::string>() : std::string();
            auto urls = element.find("urls");
            if (urls == element.end()) continue;
            if (urls->is_string()) {
                addUrl(urls->get<std::string>(), username, password, out);
            } else if (urls->is_array()) {
                for (const auto& url : *urls)
                    if (url.is_string()) addUrl(url.get<std::string>(), username, password, out);
            }
        }
    }
    if (out.empty()) {
        rtc::IceServer stun;
        const char* host = std::getenv("TOVREX_STUN_HOST");
        stun.hostname = host && *host ? host : defaultStunHost;
        stun.port = defaultStunPort;
        out.push_back(std::move(stun));
    }
    return out;
}
