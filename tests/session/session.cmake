# The viewer session: ICE servers, the viewer channel and relay frames, WebRTC set-up and clean-up.
tovrex_test(test_session_ice SOURCES session_ice_test.cpp DEPS tovrex_all TIMEOUT 30)
tovrex_test(test_session_channel SOURCES session_channel_test.cpp DEPS tovrex_all tovrex_test_support TIMEOUT 60)
tovrex_test(test_session_webrtc SOURCES session_webrtc_test.cpp DEPS tovrex_all tovrex_test_support TIMEOUT 60)

# Headless Chromium as the viewer, in the network namespace of the browser rig (root; skipped otherwise).
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/e2e/rig.cmake)
    add_executable(test_session_browser ${CMAKE_CURRENT_LIST_DIR}/session_browser_test.cpp)
    target_include_directories(test_session_browser PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(test_session_browser PRIVATE tovrex_all tovrex_e2e_rig tovrex_test_support
        GTest::gtest GTest::gtest_main)
    add_test(NAME session_browser.JoinConnectsThenASecondJoinReplacesAndLeaveCloses
        COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/netns-run $<TARGET_FILE:test_session_browser>
            --gtest_filter=BrowserViewer.JoinConnectsThenASecondJoinReplacesAndLeaveCloses)
    set_tests_properties(session_browser.JoinConnectsThenASecondJoinReplacesAndLeaveCloses PROPERTIES
        LABELS e2e TIMEOUT 120 SKIP_RETURN_CODE 77 ENVIRONMENT "TOVREX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    add_test(NAME session_browser.InputChannelDropsDeepJsonAndKeepsTheChannel
        COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/netns-run $<TARGET_FILE:test_session_browser>
            --gtest_filter=BrowserViewer.InputChannelDropsDeepJsonAndKeepsTheChannel)
    set_tests_properties(session_browser.InputChannelDropsDeepJsonAndKeepsTheChannel PROPERTIES
        LABELS e2e TIMEOUT 120 SKIP_RETURN_CODE 77 ENVIRONMENT "TOVREX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endif()
tovrex_test(test_session_direct_switch SOURCES ${CMAKE_CURRENT_LIST_DIR}/direct_switch_test.cpp
    DEPS tovrex_session TIMEOUT 30)
tovrex_test(test_session_end SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_end_test.cpp DEPS tovrex_all TIMEOUT 30)
