// The small WebRTC and WebSocket contract the host uses. Nothing above this folder sees the
// engine (GStreamer webrtcbin) or the socket library (Boost.Beast) behind it.
#pragma once

#include "rtc/datachannel.h"
#include "rtc/peerconnection.h"
#include "rtc/track.h"
#include "rtc/websocket.h"

namespace rtc {

// Engine log threshold at ERROR (GST_DEBUG, when set, wins). Call once, before any engine use.
void initLogger();

} // namespace rtc
