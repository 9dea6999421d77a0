# Fails, saying what to run, when the committed front-end message types are
# not what the schemas give (the build's copy, MADE).
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${MADE} ${COMMITTED} RESULT_VARIABLE differ)
if(differ)
  message(FATAL_ERROR "${COMMITTED} is not what the schemas give: run `npm --prefix desktop/frontend run gen` "
                      "(or copy ${MADE}) and commit it")
endif()
