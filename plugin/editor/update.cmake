# The update check: portable code behind the HTTP client face (http_client.h);
# the desktop layer supplies the client, the tests a fake.
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Threads REQUIRED)

# The web service's origin ("https://host"). Empty by default: every check
# then fails quietly, as with an unreachable service.
set(TONWICK_UPDATE_SERVICE "" CACHE STRING "Origin (https://host) of the update-check web service; empty turns the check off")

add_library(tonwick_update STATIC ${CMAKE_CURRENT_LIST_DIR}/update.cpp)
target_include_directories(tonwick_update PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(tonwick_update PRIVATE TONWICK_UPDATE_SERVICE="${TONWICK_UPDATE_SERVICE}")
target_link_libraries(tonwick_update
  PUBLIC tonwick_support nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE tonwick_core)
