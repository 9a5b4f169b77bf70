# Fails unless groff renders every page without a warning. Run with -DGROFF=<groff>
# -DPAGES=<page;...>.
if(NOT GROFF)
  message(FATAL_ERROR "groff is missing (scripts/deps installs it)")
endif()
foreach(page ${PAGES})
  execute_process(COMMAND ${GROFF} -man -ww -z ${page}
                  RESULT_VARIABLE result ERROR_VARIABLE warnings)
  if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "${page}: groff said:\n${warnings}")
  endif()
  message(STATUS "${page} renders cleanly")
endforeach()
