# What the two Windows programs carry beyond their code: the application manifest, which
# asks for no elevation (and so for no file virtualization), names the Windows versions the
# programs know and lets them use paths longer than 260 characters; and, in a release build,
# no symbols or debug sections, which the static run-time libraries would otherwise bring in.
# symbols/ in the build tree keeps each program as linked, symbols and all, for the tests
# that read them.
#   tolvane_windows_program(target)
# in the directory that makes the program's target.
enable_language(RC)
set(TOLVANE_MANIFEST ${CMAKE_CURRENT_LIST_DIR}/windows/program.manifest)
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/manifest.rc.in ${CMAKE_BINARY_DIR}/manifest.rc @ONLY)
set_property(SOURCE ${CMAKE_BINARY_DIR}/manifest.rc APPEND PROPERTY OBJECT_DEPENDS ${TOLVANE_MANIFEST})

function(tolvane_windows_program program)
  target_sources(${program} PRIVATE ${CMAKE_BINARY_DIR}/manifest.rc)
  set(strip "")
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
    set(strip COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE:${program}>)
  endif()
  add_custom_command(TARGET ${program} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/symbols
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${program}> ${CMAKE_BINARY_DIR}/symbols/
    ${strip}
    VERBATIM)
endfunction()
