// The small WebRTC and WebSocket contract the host uses. Nothing above this folder sees the
// engine (GStreamer webrtcbin) or the socket library (Boost.Beast) behind it.
#pragma once

#include "rtc/datachannel.h"
#include "rtc/log.h"
#include "rtc/peerconnection.h"
#include "rtc/track.h"
#include "rtc/websocket.h"

namespace rtc {

// Starts the WebRTC engine once per process; later calls do nothing. Its log threshold is ERROR and
// its errors go to the log sink (GST_DEBUG, when set, wins and prints on stderr). Starting it writes
// the engine's plugin cache under the user's cache folder, so only modes that make peer connections
// call it, before the first one; PeerConnection::create starts it too. Throws std::runtime_error.
void initEngine();

} // namespace rtc
