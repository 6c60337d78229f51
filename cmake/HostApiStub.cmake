# A stub of the host library for linking on macOS when the host's own
# libTzPluginAPI is not named: a text-based stub (.tbd) that the linker reads
# like the library itself, listing the functions that shell/host_api.h
# declares, with the install name under which the host provides them. The
# plug-in then references the host library just as when linked against the
# host's own; whether the host's library really has every function is known
# only from linking against it. Its compatibility version is 0, which any
# host library satisfies (dyld refuses a library whose current version is
# lower than the one recorded, and an unversioned library says 0.0.0).

set(vt_host_api_header "${PROJECT_SOURCE_DIR}/shell/host_api.h")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${vt_host_api_header}")
file(READ "${vt_host_api_header}" vt_host_api)
# The C functions: the names before "(" in the extern "C" block, comments
# left out; the plug-in's own entry is not the host's.
string(FIND "${vt_host_api}" "extern \"C\" {" vt_c_block)
string(SUBSTRING "${vt_host_api}" ${vt_c_block} -1 vt_host_api)
string(REGEX REPLACE "//[^\n]*" "" vt_host_api "${vt_host_api}")
string(REGEX MATCHALL "TzApi[A-Za-z0-9_]*\\(" vt_host_functions "${vt_host_api}")
list(TRANSFORM vt_host_functions REPLACE "^(.*)\\($" "_\\1")
list(REMOVE_ITEM vt_host_functions _TzApiPluginInit)
list(REMOVE_DUPLICATES vt_host_functions)
list(LENGTH vt_host_functions vt_host_function_count)
if(vt_host_function_count EQUAL 0)
  message(FATAL_ERROR "No host functions found in ${vt_host_api_header}")
endif()

set(vt_stub_targets ${CMAKE_OSX_ARCHITECTURES})
if(NOT vt_stub_targets)
  set(vt_stub_targets ${CMAKE_SYSTEM_PROCESSOR})
endif()
list(TRANSFORM vt_stub_targets APPEND "-macos")
list(JOIN vt_stub_targets ", " vt_stub_targets)
list(JOIN vt_host_functions ", " vt_host_functions)
set(VT_HOST_API_STUB "${PROJECT_BINARY_DIR}/host-api-stub/libTzPluginAPI.tbd")
file(CONFIGURE OUTPUT "${VT_HOST_API_STUB}" CONTENT [[
--- !tapi-tbd
tbd-version:     4
targets:         [ @vt_stub_targets@ ]
install-name:    '@executable_path/libTzPluginAPI.dylib'
current-version: 0
compatibility-version: 0
exports:
  - targets:         [ @vt_stub_targets@ ]
    symbols:         [ @vt_host_functions@ ]
...
]] @ONLY)
