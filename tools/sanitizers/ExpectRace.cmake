# Runs the race probe (PROBE) and passes only when the thread sanitizer ended it with its exit code 66 and a
# data race report that names the probe's own function FRAME.
execute_process(COMMAND ${PROBE} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 66)
  message(FATAL_ERROR "the probe ended with ${status}, not the sanitizer's 66:\n${err}")
endif()
if(NOT err MATCHES "WARNING: ThreadSanitizer: data race")
  message(FATAL_ERROR "no data race was reported:\n${err}")
endif()
if(NOT err MATCHES "${FRAME}")
  message(FATAL_ERROR "the report does not name ${FRAME}:\n${err}")
endif()
