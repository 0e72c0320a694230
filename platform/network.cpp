#include "platform/platform.h"

bool httpGet(const std::string&, std::vector<uint8_t>&, std::size_t, std::string& error) {
    error = "WinHttpOpen failed";
    return false;
}

std::string httpBaseUrl(const std::string& serverUrl) {
    if (serverUrl.rfind("wss://", 0) == 0) return "https://" + serverUrl.substr(6);
    if (serverUrl.rfind("ws://", 0) == 0) return "http://" + serverUrl.substr(5);
    return serverUrl;
}

std::string exportRootCertificates() {
    return {};
}
