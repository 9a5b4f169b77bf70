# What the two Windows programs carry beyond their code: the application manifest, which
# asks for no elevation (and so for no file virtualization), names the Windows versions the
# programs know and lets them use paths longer than 260 characters; and, in a release build,
# no debug sections, which the static run-time libraries would otherwise bring in.
enable_language(RC)
set(TOLVANE_MANIFEST ${CMAKE_CURRENT_LIST_DIR}/windows/program.manifest)
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/manifest.rc.in ${CMAKE_BINARY_DIR}/manifest.rc @ONLY)
set_property(SOURCE ${CMAKE_BINARY_DIR}/manifest.rc APPEND PROPERTY OBJECT_DEPENDS ${TOLVANE_MANIFEST})
foreach(program tolvane tolvane-pack)
  target_sources(${program} PRIVATE ${CMAKE_BINARY_DIR}/manifest.rc)
  target_link_options(${program} PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
endforeach()
