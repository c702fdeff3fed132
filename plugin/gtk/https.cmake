# The HTTPS client of the desktop layer: the only code that includes libcurl.
# It implements the editor's HTTP client face and sees nothing else of the
# editor.
find_package(CURL REQUIRED)

add_library(tonwick_https STATIC ${CMAKE_CURRENT_LIST_DIR}/https_client.cpp)
target_include_directories(tonwick_https PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../editor)
target_link_libraries(tonwick_https PRIVATE CURL::libcurl)
