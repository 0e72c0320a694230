# The viewer-message router. The router reaches most folders, so it links the whole program.
tovrex_test(test_router SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/router_test.cpp DEPS tovrex_all TIMEOUT 60)
if(TARGET tovrex_test_support)
    tovrex_test(test_router_replies SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/router_replies_test.cpp
        DEPS tovrex_all tovrex_test_support TIMEOUT 60)
endif()
