# Unit tests that are Windows programs. The cross build (TOLVANE_WINDOWS_UNIT_TESTS) compiles
# them, with GoogleTest built from the sources of Debian's googletest package; the native build
# (TOLVANE_WINE_TESTS) runs them under Wine, once per ANSI code page. tests/windows lists them
# once for both:
#   tolvane_windows_unit_test(name SOURCES file.cpp... LIBRARIES library...
#                             [INCLUDES directory...] [OWN_MAIN])
# which makes name.exe beside the Windows program and the tests wine932.name and wine1252.name.
# OWN_MAIN: the sources define main, and GoogleTest's is not linked.
if(WIN32)
  set(TOLVANE_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, built for Windows")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${TOLVANE_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

function(tolvane_windows_unit_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "OWN_MAIN" "" "SOURCES;LIBRARIES;INCLUDES")
  if(WIN32)
    add_executable(${name} ${arg_SOURCES})
    target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
    if(NOT arg_OWN_MAIN)
      target_link_libraries(${name} PRIVATE gtest_main)
    endif()
    target_include_directories(${name} PRIVATE ${arg_INCLUDES})
  else()
    tolvane_add_wine_test(NAME ${name} COMMAND ${TOLVANE_WINE} ${TOLVANE_WINDOWS_BUILD_DIR}/${name}.exe)
  endif()
endfunction()
