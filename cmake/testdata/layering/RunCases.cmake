# cmake -DCMAKE_DIR=<cmake> -DWORK=<folder> -DREAL_RECORD=... -DREAL_FILES=... -DREAL_ROOT=... -DGENERATOR=...
#   -P RunCases.cmake
# Runs the layering check on a tiny tree with one offence of each kind and on this tree's record with
# forbidden includes planted, and fails unless each offence is named.
cmake_minimum_required(VERSION 3.25)
set(_here ${CMAKE_CURRENT_LIST_DIR})
file(REMOVE_RECURSE ${WORK})

function(expect_check label record files root)
  execute_process(COMMAND ${CMAKE_COMMAND} -DRECORD=${record} -DFILES=${files} -DSOURCE_ROOT=${root}
                          -P ${CMAKE_DIR}/CheckLayering.cmake
                  RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(_result EQUAL 0)
    message(FATAL_ERROR "${label}: the check passed:\n${_out}${_err}")
  endif()
  string(REGEX REPLACE "[ \t\r\n]+" " " _text "${_out}${_err}")
  foreach(_expected ${ARGN})
    string(FIND "${_text}" "${_expected}" _at)
    if(_at EQUAL -1)
      message(FATAL_ERROR "${label}: no line \"${_expected}\" in:\n${_out}${_err}")
    endif()
  endforeach()
  message(STATUS "${label}: refused as expected")
endfunction()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${_here}/tree -B ${WORK}/tree -G ${GENERATOR}
                        -DLUMERIS_CMAKE_DIR=${CMAKE_DIR}
                RESULT_VARIABLE _configured OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(NOT _configured EQUAL 0)
  message(FATAL_ERROR "the tiny tree does not configure:\n${_out}${_err}")
endif()
expect_check("tiny tree" ${WORK}/tree/layering.txt ${WORK}/tree/layering-files.txt ${_here}/tree
  "plat (platform) links log_a of the higher layer logging"
  "cef_lib (cef) links pamsdk_lib of pamsdk, a folder of the same layer"
  "link cycle among: log_a log_b"
  "container_lib (container) links the back-end platform_window_gtk, which its maker chooses"
  "container_lib (container) links the test target logging_testing"
  "platform/src/Plat.cpp (platform) includes logging/Log.h of the higher layer logging"
  "pamsdk/src/Pam.cpp (pamsdk) includes logging/testing/Fake.h of the test support of logging"
  "container/src/Window.cpp (container) includes platform/window/GtkWindowSystem.h of a back-end"
  "container/src/Window.cpp (container) includes ../../logging/testing/include/logging/testing/Fake.h of the test support of logging")

# The real record, with planted files: one counted as one of outside/, one of logging/ that names a header of a
# higher layer by a path relative to itself.
file(READ ${REAL_FILES} _files)
file(RELATIVE_PATH _planted ${REAL_ROOT} ${_here}/Planted.cpp)
file(RELATIVE_PATH _relative ${REAL_ROOT} ${_here}/PlantedRelative.cpp)
file(WRITE ${WORK}/planted-files.txt "${_files}S outside ${_planted}\nS logging ${_relative} logging/include\n")
expect_check("planted include" ${REAL_RECORD} ${WORK}/planted-files.txt ${REAL_ROOT}
  "${_planted} (outside) includes container/LumerisImpl.h of the higher layer container"
  "${_relative} (logging) includes ../../../pamsdk/include/pamsdk/SharedMutex.h of the higher layer pamsdk")
