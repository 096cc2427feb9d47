# Script (cmake -DSTAGE=<folder> -DITEMS=<file> -P StageInstallation.cmake): rebuilds the staged installation
# from nothing, copying each path (a file or a whole folder) into its folder below STAGE. ITEMS holds one
# "<folder>|<path>" a line.
file(REMOVE_RECURSE ${STAGE})
foreach(folder Lumeris CEF Zorbel)
  file(MAKE_DIRECTORY ${STAGE}/${folder})
endforeach()
file(STRINGS ${ITEMS} lines)
foreach(item ${lines})
  string(REPLACE "|" ";" parts "${item}")
  list(GET parts 0 folder)
  list(GET parts 1 path)
  file(MAKE_DIRECTORY ${STAGE}/${folder})
  if(IS_DIRECTORY ${path})
    file(COPY ${path}/ DESTINATION ${STAGE}/${folder})
  else()
    file(COPY ${path} DESTINATION ${STAGE}/${folder})
  endif()
endforeach()
