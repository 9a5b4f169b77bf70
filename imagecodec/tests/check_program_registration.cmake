# Fails unless the program binary defines both start-up registration flags, i.e. the linker
# kept the registration object. Run with -DNM=<nm> -DPROGRAM=<path>.
execute_process(COMMAND ${NM} ${PROGRAM} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${PROGRAM}")
endif()
foreach(flag bitmap_loader_registered bitmap_saver_registered)
  # 32-bit Windows spells C++ globals with a leading underscore.
  if(NOT symbols MATCHES "[0-9a-fA-F]+ [BbDd] _?${flag}\n")
    message(FATAL_ERROR "${PROGRAM} does not define ${flag}")
  endif()
  message(STATUS "${PROGRAM} defines ${flag}")
endforeach()
