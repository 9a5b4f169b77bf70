# Packages from the same build: `cpack` in a build directory makes a Debian package of both
# programs and their manual pages on Linux, and on the Windows cross build a .zip with both
# .exe files, the README as text and the licences of what the programs carry linked in.
# scripts/package builds both.
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "extractor and packer for .pak game archives")
set(CPACK_PACKAGE_VENDOR "the tolvane developers")
set(CPACK_PACKAGE_CONTACT "the tolvane developers")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "tolvane-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR}")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

  # Notepad and every other Windows reader take CR LF.
  file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
  string(REPLACE "\n" "\r\n" readme "${readme}")
  file(WRITE ${CMAKE_BINARY_DIR}/README.txt "${readme}")
  install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION .)

  # Linked in statically: the C++ run-time and libgcc, the threads library and the C run-time
  # start-up of mingw-w64, and zlib. Their licences are those of the Debian packages built
  # from, as the distribution records them.
  set(TOLVANE_LICENCE_DOCS /usr/share/doc CACHE PATH "Where the licences of the linked-in libraries lie")
  set(licences
    gcc-runtime gcc-mingw-w64-base
    mingw-w64 mingw-w64-common
    zlib libz-mingw-w64)
  if(TARGET Libdeflate::Libdeflate)
    list(APPEND licences libdeflate libdeflate-dev)
  endif()
  while(licences)
    list(POP_FRONT licences name package)
    set(file ${TOLVANE_LICENCE_DOCS}/${package}/copyright)
    if(EXISTS ${file})
      install(FILES ${file} DESTINATION licences RENAME ${name}.txt)
    else()
      message(WARNING "The licence of ${name} is missing (${file}): the package would lack it")
    endif()
  endwhile()
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The run-time libraries the programs link, found by dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

include(CPack)
