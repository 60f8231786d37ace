# Runs one README C++ block program in a fresh folder WORK_DIR that holds a copy of DATA_DIR's
# files (none when DATA_DIR is empty); fails when the program exits non-zero or is killed.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
if(NOT DATA_DIR STREQUAL "")
  file(GLOB files "${DATA_DIR}/*")
  file(COPY ${files} DESTINATION "${WORK_DIR}")
endif()
execute_process(COMMAND "${PROGRAM}" WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} in ${WORK_DIR}: exit status ${status}")
endif()
