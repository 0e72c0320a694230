# The viewer-message router. The router reaches most folders, so it links the whole program.
tovrex_test(test_router SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/router_test.cpp DEPS tovrex_all TIMEOUT 60)
