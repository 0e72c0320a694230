# The viewer page's panels driven in headless Chromium, and the demo script run as root; both inside
# the network namespace of netns-run (root; skipped otherwise).
if(NOT TARGET tovrex_e2e_rig)
    return()
endif()
add_executable(viewer_panels_test ${CMAKE_CURRENT_LIST_DIR}/viewer_panels_test.cpp)
target_include_directories(viewer_panels_test PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(viewer_panels_test PRIVATE tovrex_all tovrex_e2e_rig tovrex_test_support OpenSSL::Crypto
    GTest::gtest GTest::gtest_main)
add_dependencies(viewer_panels_test file_helper_probe)
target_compile_definitions(viewer_panels_test PRIVATE "FILEOP_PROGRAM=\"$<TARGET_FILE:file_helper_probe>\"")
foreach(test BrowserPanels.ChatGoesBothWays BrowserPanels.TheOwnerUploadsBrowsesAndDownloads
        BrowserPanels.TheTerminalRunsACommandAndShowsItsOutput BrowserPanels.ThePageSaysWhyTheConnectionEnded
        BrowserPanelsWithSecret.OnlyAViewerWithTheRunsSecretGetsTheOwnersFlags)
    add_test(NAME viewer_panels.${test}
        COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/netns-run $<TARGET_FILE:viewer_panels_test> --gtest_filter=${test})
    set_tests_properties(viewer_panels.${test} PROPERTIES
        LABELS e2e TIMEOUT 180 SKIP_RETURN_CODE 77 ENVIRONMENT "TOVREX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endforeach()

add_executable(demo_test ${CMAKE_CURRENT_LIST_DIR}/demo_test.cpp)
target_include_directories(demo_test PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(demo_test PRIVATE tovrex_platform tovrex_e2e_rig GTest::gtest GTest::gtest_main)
add_dependencies(demo_test tovrex)
add_test(NAME demo.AsRootTheChatWindowAndUploadsAreTheDesktopAccounts
    COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/netns-run $<TARGET_FILE:demo_test>)
set_tests_properties(demo.AsRootTheChatWindowAndUploadsAreTheDesktopAccounts PROPERTIES
    LABELS e2e TIMEOUT 180 SKIP_RETURN_CODE 77
    ENVIRONMENT "TOVREX_SOURCE_DIR=${PROJECT_SOURCE_DIR};TOVREX_BINARY=$<TARGET_FILE:tovrex>")
