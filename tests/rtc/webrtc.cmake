# The WebRTC engine. The offer test runs anywhere; the browser tests run inside the network
# namespace of tests/e2e/netns-run (root; skipped otherwise) against the rig's headless Chromium.
tovrex_test(webrtc_offer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrtc_offer_test.cpp DEPS tovrex_rtc TIMEOUT 60)
tovrex_test(webrtc_nss_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrtc_nss_test.cpp DEPS tovrex_rtc TIMEOUT 30)

set(webrtc_netns_run ${PROJECT_SOURCE_DIR}/tests/e2e/netns-run)
set(webrtc_test_env "TOVREX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")

add_library(tovrex_webrtc_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/webrtc_harness.cpp)
target_include_directories(tovrex_webrtc_harness PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(tovrex_webrtc_harness PUBLIC tovrex_rtc tovrex_e2e_rig PkgConfig::OPENH264)

# One CTest entry per case, each in its own namespace with its own Chromium, so they run in parallel.
add_executable(webrtc_browser_test ${CMAKE_CURRENT_LIST_DIR}/webrtc_browser_test.cpp)
target_link_libraries(webrtc_browser_test PRIVATE tovrex_webrtc_harness GTest::gtest GTest::gtest_main)
foreach(case ChromiumDecodesTheVideoAndTalksOnTheInputChannel PictureLossFromTheBrowserReachesTheHost
        RelayOnlyGoesThroughTurn)
    add_test(NAME webrtc_browser.${case}
        COMMAND ${webrtc_netns_run} $<TARGET_FILE:webrtc_browser_test> --gtest_filter=WebRtcBrowser.${case})
    set_tests_properties(webrtc_browser.${case} PROPERTIES LABELS e2e TIMEOUT 90 SKIP_RETURN_CODE 77
        ENVIRONMENT "${webrtc_test_env}")
endforeach()

add_executable(webrtc_stress_test ${CMAKE_CURRENT_LIST_DIR}/webrtc_stress_test.cpp)
target_link_libraries(webrtc_stress_test PRIVATE tovrex_webrtc_harness GTest::gtest GTest::gtest_main)
add_test(NAME webrtc_stress COMMAND ${webrtc_netns_run} $<TARGET_FILE:webrtc_stress_test>)
set_tests_properties(webrtc_stress PROPERTIES LABELS e2e TIMEOUT 120 SKIP_RETURN_CODE 77
    ENVIRONMENT "${webrtc_test_env}")

# The stress test once more with AddressSanitizer over the engine's own sources.
if(TOVREX_ASAN AND NOT TOVREX_FUZZ)
    file(GLOB webrtc_engine_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/rtc/impl/gst_*.cpp)
    add_executable(webrtc_stress_asan ${CMAKE_CURRENT_LIST_DIR}/webrtc_stress_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/webrtc_harness.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/rig_client.cpp
        ${PROJECT_SOURCE_DIR}/rtc/peerconnection.cpp ${PROJECT_SOURCE_DIR}/rtc/log.cpp
        ${webrtc_engine_sources})
    target_include_directories(webrtc_stress_asan PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(webrtc_stress_asan PRIVATE TOVREX_E2E_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    target_compile_options(webrtc_stress_asan PRIVATE -fsanitize=address -fno-omit-frame-pointer
        -Wno-array-bounds $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
    target_link_options(webrtc_stress_asan PRIVATE -fsanitize=address)
    target_link_libraries(webrtc_stress_asan PRIVATE PkgConfig::GST PkgConfig::OPENH264 CURL::libcurl
        Boost::boost nlohmann_json::nlohmann_json Threads::Threads GTest::gtest GTest::gtest_main)
    add_test(NAME webrtc_stress_asan COMMAND ${webrtc_netns_run} $<TARGET_FILE:webrtc_stress_asan>)
    set_tests_properties(webrtc_stress_asan PROPERTIES LABELS "e2e;asan" TIMEOUT 120 SKIP_RETURN_CODE 77
        ENVIRONMENT "${webrtc_test_env};ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
endif()

# Not a test: sendFrame cost per 1080p access unit, and process CPU per second of 720p30 to Chromium.
add_executable(webrtc_bench ${CMAKE_CURRENT_LIST_DIR}/webrtc_bench.cpp)
target_link_libraries(webrtc_bench PRIVATE tovrex_webrtc_harness)

# The log sink; the test itself raises engine messages, so it links the engine too.
tovrex_test(rtc_log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtc_log_test.cpp
    DEPS tovrex_rtc tovrex_test_support PkgConfig::GST TIMEOUT 60)
