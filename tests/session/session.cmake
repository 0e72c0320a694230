# The viewer session: ICE servers, the viewer channel and relay frames, WebRTC set-up and clean-up.
tovrex_test(test_session_ice SOURCES session_ice_test.cpp DEPS tovrex_all TIMEOUT 30)
