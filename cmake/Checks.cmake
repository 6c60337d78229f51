# Checks of the source tree itself: its formatting, the includes between the
# product's folders, and the product's headers beside system headers. What
# they find does not depend on how the code is built, so only the check pass
# (warnings as errors, no sanitizer) runs them.
if(NOT VT_WARNINGS_AS_ERRORS OR VT_SANITIZE)
  return()
endif()

add_test(NAME checks.FormattedAsClangFormatSays
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-format ${PROJECT_SOURCE_DIR})
add_test(NAME checks.IncludesKeepToTheLayers
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-layers --graph ${PROJECT_SOURCE_DIR})
# The two scripts on small trees of their own that pass and fail.
add_test(NAME checks.ScriptsFindWhatBreaks
  COMMAND ${PROJECT_SOURCE_DIR}/tests/checks/check_scripts_test ${PROJECT_SOURCE_DIR})

# Each product header compiled on its own after <syslog.h> (LOG_INFO and the
# other log levels are its macros) and <sys/param.h>, and with the macros
# that build settings commonly define, as vantaro_macro_check has them. The
# test builds the target, so a collision fails as this test and the other
# tests still run.
set(vt_product_headers)
foreach(folder xml diagnostics renderer settings shell)
  file(GLOB_RECURSE folder_headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
    ${PROJECT_SOURCE_DIR}/${folder}/*.h)
  list(APPEND vt_product_headers ${folder_headers})
endforeach()
set(vt_header_units)
foreach(header IN LISTS vt_product_headers)
  set(unit ${PROJECT_BINARY_DIR}/header_check/${header}.cpp)
  file(CONFIGURE OUTPUT ${unit} CONTENT "#include <syslog.h>\n#include <sys/param.h>\n\n#include \"${header}\"\n")
  list(APPEND vt_header_units ${unit})
endforeach()
add_library(vantaro_header_check OBJECT EXCLUDE_FROM_ALL ${vt_header_units})
target_compile_definitions(vantaro_header_check PRIVATE DEBUG=1 ERROR=0 OK=0)
target_link_libraries(vantaro_header_check PRIVATE vantaro_logic)
# Ninja goes on after a failed header, so the test names every one.
set(keep_going)
if(CMAKE_GENERATOR MATCHES "Ninja")
  set(keep_going -- -k 0)
endif()
add_test(NAME checks.HeadersCompileBesideSystemMacros
  COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --config $<CONFIG> --target vantaro_header_check ${keep_going})
