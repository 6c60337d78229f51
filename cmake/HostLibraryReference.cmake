# Run after the plug-in is linked on macOS: points its reference to the host
# library at the host's executable folder, whatever install name the library
# it was linked against carries (the host's own, or the stub's).
#
#   cmake -DOTOOL=... -DINSTALL_NAME_TOOL=... -DPLUGIN=... -P HostLibraryReference.cmake

set(wanted "@executable_path/libTzPluginAPI.dylib")
execute_process(COMMAND "${OTOOL}" -L "${PLUGIN}" OUTPUT_VARIABLE loads RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OTOOL} -L ${PLUGIN} failed")
endif()
# One line per library: a tab, its install name, its versions in brackets.
string(REGEX MATCHALL "\n[ \t]+[^ \t\n]*libTzPluginAPI[^ \t\n/]*\\.dylib " references "${loads}")
list(LENGTH references count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${PLUGIN} references the host library ${count} times, not once:\n${loads}")
endif()
string(STRIP "${references}" reference)
if(NOT reference STREQUAL wanted)
  execute_process(COMMAND "${INSTALL_NAME_TOOL}" -change "${reference}" "${wanted}" "${PLUGIN}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${INSTALL_NAME_TOOL} could not change ${reference} in ${PLUGIN}")
  endif()
endif()
