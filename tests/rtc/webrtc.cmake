# The WebRTC engine: the offer on its own here; the browser tests live in tests/e2e.
tovrex_test(webrtc_offer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrtc_offer_test.cpp DEPS tovrex_rtc TIMEOUT 60)
