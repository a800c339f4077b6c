# run(<command>...): runs it, stops the script with its output when it fails,
# and leaves its standard output in `output`.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

# Every consumer prints "reply: ..." and where libtilvane was loaded from:
# checks both in the `output` of the run that started it.
function(expect_consumer_output what library_dir)
  if(NOT output MATCHES "reply: abab\n")
    message(FATAL_ERROR "${what}: wrong reply:\n${output}")
  endif()
  if(NOT output MATCHES "library: ${library_dir}/")
    message(FATAL_ERROR "${what}: libtilvane not loaded from ${library_dir}:\n${output}")
  endif()
endfunction()
