# The WebSocket half of rtc/ built on its own, so these tests never wait for the peer-connection half.
file(GLOB ws_impl_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/rtc/impl/ws_*.cpp)
add_library(tovrex_rtc_websocket STATIC ${PROJECT_SOURCE_DIR}/rtc/websocket.cpp
    ${PROJECT_SOURCE_DIR}/rtc/log.cpp ${ws_impl_sources})
target_include_directories(tovrex_rtc_websocket PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tovrex_rtc_websocket PUBLIC Boost::boost OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

tovrex_test(websocket_server_test SOURCES websocket_server_test.cpp DEPS tovrex_test_support TIMEOUT 60)
tovrex_test(websocket_test SOURCES websocket_test.cpp DEPS tovrex_rtc_websocket tovrex_test_support TIMEOUT 60)
tovrex_test(websocket_tls_test SOURCES websocket_tls_test.cpp DEPS tovrex_rtc_websocket tovrex_test_support TIMEOUT 60)
tovrex_test(websocket_url_test SOURCES websocket_url_test.cpp DEPS tovrex_rtc_websocket TIMEOUT 60)
