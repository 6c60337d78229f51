# CPack's post-build script: makes each archive again from the staged folder,
# holding only what the files are, so that the same source gives the same
# bytes whoever makes it and whenever. CPack's own archives carry each
# file's inode change time (which no one can set) and the builder's user
# and group ids. Names in sorted order; the dates are the installed ones
# (cmake/Install.cmake dates them from the last commit); ZIP without extra
# fields (zip -X, DOS dates in UTC), TGZ with numeric owner 0 and a gzip
# header without name or date.

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(staging "${package}" DIRECTORY)
  set(top "${CPACK_PACKAGE_FILE_NAME}")
  if(NOT IS_DIRECTORY "${staging}/${top}")
    message(FATAL_ERROR "No staged folder ${staging}/${top} for ${package}")
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${staging}" "${staging}/${top}/*")
  list(SORT files)
  file(REMOVE "${package}")
  if(package MATCHES "\\.zip$")
    execute_process(COMMAND env TZ=UTC0 zip -X -D -q "${package}" ${files}
                    WORKING_DIRECTORY "${staging}" RESULT_VARIABLE status)
  elseif(package MATCHES "\\.tar\\.gz$")
    execute_process(COMMAND tar --format=gnu --owner=0 --group=0 --numeric-owner --no-recursion
                            -cf "${package}.tar" "${top}" ${files}
                    WORKING_DIRECTORY "${staging}" RESULT_VARIABLE status)
    if(status EQUAL 0)
      execute_process(COMMAND gzip -n -9 "${package}.tar" RESULT_VARIABLE status)
      file(RENAME "${package}.tar.gz" "${package}")
    endif()
  else()
    message(FATAL_ERROR "No reproducible way to make ${package}")
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Making ${package} again failed")
  endif()
endforeach()
