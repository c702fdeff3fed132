# The HTTPS client against a loopback server with a certificate made for the
# test run (openssl), served by python3's http.server.
find_package(GTest REQUIRED)
include(GoogleTest)
find_program(TONWICK_OPENSSL openssl REQUIRED)
# The system's interpreter first: a version manager's shim costs seconds per start.
find_program(TONWICK_PYTHON3 python3 HINTS /usr/bin REQUIRED)
add_executable(https_client_test ${CMAKE_CURRENT_LIST_DIR}/https_client_test.cpp)
target_link_libraries(https_client_test PRIVATE tonwick_https tonwick_update GTest::gtest GTest::gtest_main)
target_compile_definitions(https_client_test PRIVATE
  TONWICK_OPENSSL="${TONWICK_OPENSSL}"
  TONWICK_PYTHON="${TONWICK_PYTHON3}"
  TONWICK_HTTPS_TEST_SERVER="${CMAKE_CURRENT_LIST_DIR}/https_test_server.py")
gtest_discover_tests(https_client_test DISCOVERY_TIMEOUT 60)
