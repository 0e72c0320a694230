// Text work on SDP and ICE URIs that the engine has no API for. Plain strings only.
#pragma once

#include "rtc/peerconnection.h"
#include "rtc/track.h"

#include <optional>
#include <string>

namespace rtc::impl {

// Puts the track's stream and track IDs on the video section (media-level a=msid and one
// "a=ssrc:N msid:" per SSRC) and the track's cname on its SSRC. Lines end in CR LF.
std::string rewriteOfferMsid(const std::string& sdp, const VideoTrackInit& init);

// Takes "trickle" out of every a=ice-options line (the line goes when nothing is left): this side
// sends its candidates in the offer and takes the viewer's in the answer, never one by one.
std::string withoutTrickle(const std::string& sdp);

// Percent-encodes everything but RFC 3986's unreserved characters.
std::string percentEncode(const std::string& text);

// "stun://host:port"; IPv6 literals in brackets.
std::string stunUri(const IceServer& server);
// "turn://user:pass@host:port?transport=udp|tcp" or "turns://user:pass@host:port". Holds the
// credentials: never log it.
std::string turnUri(const IceServer& server);

} // namespace rtc::impl
