# Tests of the update check, with a fake HTTP client, clock and thread starter.
find_package(GTest REQUIRED)
include(GoogleTest)
add_executable(update_test ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp)
target_link_libraries(update_test PRIVATE tonwick_update tonwick_core GTest::gtest GTest::gtest_main)
gtest_discover_tests(update_test DISCOVERY_TIMEOUT 60)
