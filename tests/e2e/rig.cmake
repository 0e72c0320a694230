# The browser rig: node rig.js (signalling test server, viewer page, Chromium driver) and its C++
# client for tests. Browser tests wrap their command in tests/e2e/netns-run.
add_library(tovrex_e2e_rig STATIC ${CMAKE_CURRENT_LIST_DIR}/rig_client.cpp)
target_include_directories(tovrex_e2e_rig PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(tovrex_e2e_rig PRIVATE TOVREX_E2E_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# Beast trips GCC 12 flow warnings once inlined at -O2.
target_compile_options(tovrex_e2e_rig PRIVATE -Wno-array-bounds $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
target_link_libraries(tovrex_e2e_rig PUBLIC CURL::libcurl Boost::boost nlohmann_json::nlohmann_json Threads::Threads)
set(TOVREX_NETNS_RUN ${CMAKE_CURRENT_LIST_DIR}/netns-run CACHE INTERNAL "network-namespace runner of the browser tests")

# The rig's own test (no WebRTC, so no namespace needed).
tovrex_test(e2e_rig_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rig_test.cpp
    DEPS tovrex_e2e_rig tovrex_webrtc_harness LABELS e2e TIMEOUT 60)
