# Tests of the plug-in's support library (folders, presets, page keyboards).
find_package(GTest REQUIRED)
include(GoogleTest)
foreach(name platform_test files_test keyboard_test)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE tonwick_support GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endforeach()
