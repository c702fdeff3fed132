# Tests of the CLAP plug-in; included when the plug-in target exists.
find_package(GTest REQUIRED)
include(GoogleTest)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/plugin/support_tests.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/plugin/support_tests.cmake)
endif()

# Internals of the shell, linked statically.
foreach(name plugin_shell_test plugin_log_test)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/plugin/${name}.cpp)
    add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/plugin/${name}.cpp)
    target_link_libraries(${name} PRIVATE tonwick_plugin_static GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endforeach()

# A CLAP host that loads the built shared object as a DAW does.
add_executable(plugin_host_test ${CMAKE_CURRENT_LIST_DIR}/plugin/plugin_host_test.cpp)
target_include_directories(plugin_host_test PRIVATE ${CMAKE_SOURCE_DIR}/plugin ${CMAKE_SOURCE_DIR}/core)
target_compile_definitions(plugin_host_test PRIVATE TONWICK_PLUGIN_PATH="$<TARGET_FILE:tonwick_plugin>")
target_link_libraries(plugin_host_test PRIVATE tonwick_core GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS})
add_dependencies(plugin_host_test tonwick_plugin)
gtest_discover_tests(plugin_host_test DISCOVERY_TIMEOUT 60)
