# The main road end to end: Xvfb with two monitors and the X event recorder, the rig's Chromium as
# the viewer, the tovrex binary as the host; inside the network namespace of netns-run (root).
if(NOT TARGET tovrex_e2e_rig)
    return()
endif()
add_library(tovrex_main_road STATIC ${CMAKE_CURRENT_LIST_DIR}/main_road_fixture.cpp)
target_include_directories(tovrex_main_road PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(tovrex_main_road PUBLIC tovrex_e2e_rig tovrex_x_test_display nlohmann_json::nlohmann_json)

add_executable(main_road_test ${CMAKE_CURRENT_LIST_DIR}/main_road_test.cpp)
target_link_libraries(main_road_test PRIVATE tovrex_main_road GTest::gtest GTest::gtest_main)
add_dependencies(main_road_test tovrex)
add_test(NAME main_road COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/netns-run $<TARGET_FILE:main_road_test>)
set_tests_properties(main_road PROPERTIES LABELS e2e TIMEOUT 120 SKIP_RETURN_CODE 77
    ENVIRONMENT "TOVREX_SOURCE_DIR=${PROJECT_SOURCE_DIR};TOVREX_BINARY=$<TARGET_FILE:tovrex>")

# Not a test: screen-to-browser and input-to-X latency, run by hand:
#   tests/e2e/netns-run build/tests/e2e/main_road_latency
add_executable(main_road_latency ${CMAKE_CURRENT_LIST_DIR}/main_road_latency.cpp)
target_link_libraries(main_road_latency PRIVATE tovrex_main_road PkgConfig::X11LIBS)
target_compile_definitions(main_road_latency PRIVATE TOVREX_DEFAULT_BINARY="$<TARGET_FILE:tovrex>")
add_dependencies(main_road_latency tovrex)

# Not a test: memory, threads and descriptors of the host over 100 viewer join/leave cycles and 20
# signalling drops, run by hand:
#   tests/e2e/netns-run build/tests/e2e/main_road_soak [cycles] [drops]
add_executable(main_road_soak ${CMAKE_CURRENT_LIST_DIR}/main_road_soak.cpp)
target_link_libraries(main_road_soak PRIVATE tovrex_main_road)
target_compile_definitions(main_road_soak PRIVATE TOVREX_DEFAULT_BINARY="$<TARGET_FILE:tovrex>")
add_dependencies(main_road_soak tovrex)
