# The installed plug-in: one folder, laid out as the host loads it, with the
# plug-in library and its page side by side, and the licence:
#
#   <prefix>/libvantaro_tessiva_2019_1_plugin.dylib   (.so on Linux)
#   <prefix>/settings.html
#   <prefix>/LICENSE
#
# CPack makes an archive of that folder, named with the project's version,
# and its SHA-256 checksum beside it.

install(TARGETS vantaro_plugin
  LIBRARY DESTINATION .
  RUNTIME DESTINATION .)
install(FILES ${PROJECT_BINARY_DIR}/settings.html ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)

# The installed library is stripped; its debug information stays beside the
# built one (a .dSYM on macOS; on Linux a .debug file, which the installed
# library names for the debugger).
if(APPLE)
  set(vt_strip_command "\"${CMAKE_STRIP}\" -x")
else()
  set(vt_strip_command "\"${CMAKE_OBJCOPY}\" --strip-unneeded \"--add-gnu-debuglink=$<TARGET_FILE:vantaro_plugin>.debug\"")
endif()
# The installed library's path in the install step's code.
set(vt_installed_plugin "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/$<TARGET_FILE_NAME:vantaro_plugin>")
install(CODE "
  set(plugin \"${vt_installed_plugin}\")
  execute_process(COMMAND ${vt_strip_command} \"\${plugin}\" RESULT_VARIABLE stripped)
  if(NOT stripped EQUAL 0)
    message(FATAL_ERROR \"stripping \${plugin} failed\")
  endif()")

if(APPLE)
  # A host under the hardened runtime loads only code signed by its own team
  # or Apple unless it opts out; downloaded code must be notarized as well
  # (docs/macos.md). The signature is made last, after every change of install
  # names that the install step makes.
  set(VT_CODESIGN_IDENTITY "" CACHE STRING
      "The signing identity for codesign (\"Developer ID Application: ...\"); empty: the installed plug-in is not signed")
  if(VT_CODESIGN_IDENTITY)
    install(CODE "
      set(plugin \"${vt_installed_plugin}\")
      execute_process(
        COMMAND codesign --force --options runtime --timestamp --sign \"${VT_CODESIGN_IDENTITY}\" \"\${plugin}\"
        RESULT_VARIABLE signed)
      if(NOT signed EQUAL 0)
        message(FATAL_ERROR \"codesign failed on \${plugin}\")
      endif()
      execute_process(COMMAND codesign --verify --strict --verbose=2 \"\${plugin}\" RESULT_VARIABLE verified)
      if(NOT verified EQUAL 0)
        message(FATAL_ERROR \"the signature of \${plugin} does not verify\")
      endif()")
  endif()
endif()

# The installed folder and its files are dated from the last commit
# (SOURCE_DATE_EPOCH when it is set), not from the build: with the build's
# own paths kept out of the library, an archive of the same source then has
# the same bytes whenever and wherever it is made. Last, after signing.
find_package(Git QUIET)
set(vt_installed_folder "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}")
install(CODE "
  set(epoch \"\$ENV{SOURCE_DATE_EPOCH}\")
  if(epoch STREQUAL \"\" AND EXISTS \"${GIT_EXECUTABLE}\")
    execute_process(COMMAND \"${GIT_EXECUTABLE}\" -C \"${PROJECT_SOURCE_DIR}\" log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(epoch MATCHES \"^[0-9]+\$\")
    set(given \"\$ENV{SOURCE_DATE_EPOCH}\")
    set(ENV{SOURCE_DATE_EPOCH} \"\${epoch}\")
    string(TIMESTAMP stamp \"%Y%m%d%H%M.%S\" UTC)
    set(ENV{SOURCE_DATE_EPOCH} \"\${given}\")
    foreach(path $<TARGET_FILE_NAME:vantaro_plugin> settings.html LICENSE .)
      execute_process(COMMAND env TZ=UTC0 touch -t \${stamp} \"${vt_installed_folder}/\${path}\" RESULT_VARIABLE dated)
      if(NOT dated EQUAL 0)
        message(FATAL_ERROR \"could not date ${vt_installed_folder}/\${path}\")
      endif()
    endforeach()
  else()
    message(STATUS \"No commit and no SOURCE_DATE_EPOCH: the installed files keep their own dates\")
  endif()")

set(CPACK_PACKAGE_NAME "vantaro-tessiva-plugin")
set(CPACK_PACKAGE_VENDOR "Vantaro plug-in for Tessiva")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Sends the open garment of Tessiva to Vantaro")
if(APPLE)
  set(vt_package_system "macos-${CMAKE_SYSTEM_PROCESSOR}")
  if(CMAKE_OSX_ARCHITECTURES)
    list(JOIN CMAKE_OSX_ARCHITECTURES "-" vt_package_system)
    set(vt_package_system "macos-${vt_package_system}")
  endif()
  set(CPACK_GENERATOR ZIP)
else()
  set(vt_package_system "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
  set(CPACK_GENERATOR TGZ)
endif()
string(TOLOWER "${vt_package_system}" vt_package_system)
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${vt_package_system}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/ReproducibleArchive.cmake")
include(CPack)
