# cmake -DLIBRARY=<file> -DFORBIDDEN=<text> -P CheckNoText.cmake: fails when the file's bytes contain the text.
file(STRINGS "${LIBRARY}" found LIMIT_COUNT 1 REGEX "${FORBIDDEN}")
if(found)
  message(FATAL_ERROR "${LIBRARY} names ${FORBIDDEN}: ${found}")
endif()
