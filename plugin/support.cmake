# The plug-in's portable support code: per-user folders and link opening,
# the preset and data-folder files, and the page keyboards. A static library
# of its own so that the plug-in, the standalone and the tests link one copy.
find_package(Threads REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
add_library(tonwick_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/platform_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyboard.cpp
)
target_include_directories(tonwick_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tonwick_support PUBLIC tonwick_core Threads::Threads ${CMAKE_DL_LIBS}
                      PRIVATE ICU::uc)
