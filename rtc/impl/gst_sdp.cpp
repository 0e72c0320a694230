#include "rtc/impl/gst_sdp.h"

#include "rtc/impl/gst_peer.h"

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace rtc::impl {
namespace {

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// "a=ssrc:123 attr:..." → 123 and the attribute name, or nothing.
bool parseSsrcLine(const std::string& line, std::string& ssrc, std::string& attribute) {
    if (!startsWith(line, "a=ssrc:")) return false;
    auto space = line.find(' ');
    if (space == std::string::npos) return false;
    ssrc = line.substr(7, space - 7);
    auto colon = line.find(':', space);
    attribute = line.substr(space + 1, colon == std::string::npos ? std::string::npos : colon - space - 1);
    return true;
}

std::string hostPart(const std::string& host) {
    return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

} // namespace

std::string rewriteOfferMsid(const std::string& sdp, const VideoTrackInit& init) {
    const std::string msid = init.streamId + " " + init.trackId;
    const std::string ourSsrc = std::to_string(init.ssrc);
    std::vector<std::string> out;
    bool inVideo = false;
    std::size_t msidAt = 0; // where the media-level a=msid goes in the current video section
    std::vector<std::string> ssrcsWithMsid;

    auto finishVideo = [&] {
        if (!inVideo) return;
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(msidAt), "a=msid:" + msid);
        inVideo = false;
    };

    for (const auto& line : splitLines(sdp)) {
        if (startsWith(line, "m=")) {
            finishVideo();
            out.push_back(line);
            inVideo = startsWith(line, "m=video");
            msidAt = out.size();
            ssrcsWithMsid.clear();
            continue;
        }
        if (!inVideo) {
            out.push_back(line);
            continue;
        }
        if (startsWith(line, "a=msid:")) continue;
        std::string ssrc, attribute;
        if (parseSsrcLine(line, ssrc, attribute)) {
            if (attribute == "msid" || attribute == "mslabel" || attribute == "label") continue;
            if (attribute == "cname") {
                out.push_back(ssrc == ourSsrc ? "a=ssrc:" + ssrc + " cname:" + init.cname : line);
                out.push_back("a=ssrc:" + ssrc + " msid:" + msid);
                continue;
            }
        }
        out.push_back(line);
        if (startsWith(line, "a=mid:")) msidAt = out.size();
    }
    finishVideo();

    std::string text;
    for (const auto& line : out)
        text += line + "\r\n";
    return text;
}

std::string withoutTrickle(const std::string& sdp) {
    const std::string prefix = "a=ice-options:";
    std::string text;
    for (const auto& line : splitLines(sdp)) {
        if (!startsWith(line, prefix)) {
            text += line + "\r\n";
            continue;
        }
        std::istringstream options(line.substr(prefix.size()));
        std::string kept, option;
        while (options >> option)
            if (option != "trickle") kept += (kept.empty() ? "" : " ") + option;
        if (!kept.empty()) text += prefix + kept + "\r\n";
    }
    return text;
}

std::string percentEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string stunUri(const IceServer& server) {
    return "stun://" + hostPart(server.hostname) + ":" + std::to_string(server.port);
}

std::string turnUri(const IceServer& server) {
    const bool tls = server.relayType == IceServer::RelayType::TurnTls;
    std::string uri = tls ? "turns://" : "turn://";
    uri += percentEncode(server.username) + ":" + percentEncode(server.password) + "@";
    uri += hostPart(server.hostname) + ":" + std::to_string(server.port);
    if (!tls) uri += server.relayType == IceServer::RelayType::TurnTcp ? "?transport=tcp" : "?transport=udp";
    return uri;
}

GstSDPMessage* parseRemoteSdp(const std::string& sdp) {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    const bool parsed =
        !sdp.empty() && gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                                     guint(sdp.size()), message) == GST_SDP_OK;
    const char* version = gst_sdp_message_get_version(message);
    if (!parsed || !version || std::strcmp(version, "0") != 0 || gst_sdp_message_medias_len(message) == 0) {
        gst_sdp_message_free(message);
        throw std::invalid_argument("remote description: not a valid SDP");
    }
    for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(message, i);
        const bool ice = (gst_sdp_media_get_attribute_val(media, "ice-ufrag") ||
                          gst_sdp_message_get_attribute_val(message, "ice-ufrag")) &&
                         (gst_sdp_media_get_attribute_val(media, "ice-pwd") ||
                          gst_sdp_message_get_attribute_val(message, "ice-pwd"));
        const bool fingerprint = gst_sdp_media_get_attribute_val(media, "fingerprint") ||
                                 gst_sdp_message_get_attribute_val(message, "fingerprint");
        if (!gst_sdp_media_get_media(media) || !ice || !fingerprint) {
            gst_sdp_message_free(message);
            throw std::invalid_argument("remote description: a media section lacks ICE or DTLS attributes");
        }
    }
    return message;
}

} // namespace rtc::impl
