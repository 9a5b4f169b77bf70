# Tests of the Windows program under Wine: tolvane_add_wine_test runs a command once for each
# ANSI code page the program is tested in, with Wine set up to run it.
#
# The Windows programs come from a cross build (the windows-i686 preset), by default the one
# beside this build tree, as the presets lay them out; TOLVANE_WINDOWS_BUILD_DIR names another.
get_filename_component(_windows_build_beside "${CMAKE_BINARY_DIR}/../windows-i686" ABSOLUTE)
set(TOLVANE_WINDOWS_BUILD_DIR "${_windows_build_beside}"
    CACHE PATH "The cross build whose Windows programs the Wine tests run")
set(TOLVANE_WINDOWS_PROGRAM "${TOLVANE_WINDOWS_BUILD_DIR}/tolvane.exe")
set(TOLVANE_WINDOWS_PACK_PROGRAM "${TOLVANE_WINDOWS_BUILD_DIR}/tolvane-pack.exe")
if(NOT EXISTS "${TOLVANE_WINDOWS_PROGRAM}")
  message(WARNING "The Wine tests run ${TOLVANE_WINDOWS_PROGRAM}, which is not there yet: build it "
                  "(cmake --preset windows-i686 -DTOLVANE_WINDOWS_UNIT_TESTS=ON && cmake --build "
                  "--preset windows-i686) or name its build with -DTOLVANE_WINDOWS_BUILD_DIR=...")
endif()
find_program(TOLVANE_WINE wine REQUIRED)
set(TOLVANE_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")

# Wine takes the ANSI code page from the locale it runs in: code page, then locale.
set(TOLVANE_WINE_CODE_PAGES 932 ja_JP.UTF-8 1252 en_US.UTF-8)

set(_wine_environment
  WINEPREFIX=${TOLVANE_WINE_PREFIX}
  WINEDEBUG=-all
  "WINEDLLOVERRIDES=mscoree,mshtml=")

# One prefix for the whole run, booted once: Wine's first start in a new prefix is slow.
add_test(NAME wine.start
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-prefix start ${TOLVANE_WINE_PREFIX} ${TOLVANE_WINDOWS_PROGRAM})
add_test(NAME wine.stop
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-prefix stop ${TOLVANE_WINE_PREFIX})
set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine LABELS wine)
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine LABELS wine)

# tolvane_add_wine_test(NAME name COMMAND command...)
# Adds the tests wine932.<name> and wine1252.<name>. The command sees, besides the Wine
# variables and the locale: TOLVANE_TARGET=windows, TOLVANE_ANSI_CODE_PAGE (932 or 1252),
# TOLVANE_PROGRAM and TOLVANE_PACK_PROGRAM (the .exe files) and TOLVANE_RUNNER (wine). A Windows test executable runs as
# COMMAND ${TOLVANE_WINE} path/to/test.exe; a native test that drives the program reads the
# variables.
function(tolvane_add_wine_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME" "COMMAND")
  set(pairs ${TOLVANE_WINE_CODE_PAGES})
  while(pairs)
    list(POP_FRONT pairs code_page locale)
    set(test wine${code_page}.${arg_NAME})
    add_test(NAME ${test} COMMAND ${arg_COMMAND})
    set_tests_properties(${test} PROPERTIES
      FIXTURES_REQUIRED wine
      LABELS wine
      SKIP_RETURN_CODE 77
      ENVIRONMENT "${_wine_environment};LC_ALL=${locale};LANG=${locale};TOLVANE_TARGET=windows;TOLVANE_ANSI_CODE_PAGE=${code_page};TOLVANE_PROGRAM=${TOLVANE_WINDOWS_PROGRAM};TOLVANE_PACK_PROGRAM=${TOLVANE_WINDOWS_PACK_PROGRAM};TOLVANE_RUNNER=${TOLVANE_WINE}")
  endwhile()
endfunction()
