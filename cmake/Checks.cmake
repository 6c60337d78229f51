# Checks of the source tree itself: its formatting and the includes between
# the product's folders. What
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
