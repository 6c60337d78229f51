# The plug-in's identifier, by which the host knows it, and the name of its
# preferences file under ~/Library/Preferences/: fixed at build time, both
# reverse-domain names of lower-case labels. settings/plugin_settings.cpp
# reads them from the header generated here.

set(VT_PLUGIN_IDENTIFIER "org.example.vantaro" CACHE STRING
    "The identifier handed to the host: three dot-separated lower-case labels")
set(VT_PREFERENCES_FILE_NAME "org.example.vantaro.tessiva.plist" CACHE STRING
    "The preferences file's name: four dot-separated lower-case labels, then .plist")

# A label: lower-case letters and digits, hyphens only inside. The values go
# into C string literals, which this keeps free of quotes and backslashes.
set(vt_label "[a-z0-9]([a-z0-9-]*[a-z0-9])?")
if(NOT VT_PLUGIN_IDENTIFIER MATCHES "^${vt_label}\\.${vt_label}\\.${vt_label}$")
  message(FATAL_ERROR "VT_PLUGIN_IDENTIFIER is \"${VT_PLUGIN_IDENTIFIER}\": it must be three dot-separated "
                      "lower-case labels, such as org.example.vantaro")
endif()
if(NOT VT_PREFERENCES_FILE_NAME MATCHES "^${vt_label}\\.${vt_label}\\.${vt_label}\\.${vt_label}\\.plist$")
  message(FATAL_ERROR "VT_PREFERENCES_FILE_NAME is \"${VT_PREFERENCES_FILE_NAME}\": it must be four dot-separated "
                      "lower-case labels followed by .plist, such as org.example.vantaro.tessiva.plist")
endif()

configure_file(${PROJECT_SOURCE_DIR}/settings/plugin_identity.h.in
               ${PROJECT_BINARY_DIR}/generated/settings/plugin_identity.h @ONLY)

# A release build (VT_RELEASE, set by the release presets) with the example
# identity would ship a plug-in that any other build of this example can
# take for itself, and share its preferences file: said loudly, not refused,
# so that a trial build still configures.
option(VT_RELEASE "A build for users: warns while the identity is the example one" OFF)
set(vt_example_identity)
if(VT_PLUGIN_IDENTIFIER MATCHES "^org\\.example\\.")
  list(APPEND vt_example_identity "VT_PLUGIN_IDENTIFIER=${VT_PLUGIN_IDENTIFIER}")
endif()
if(VT_PREFERENCES_FILE_NAME MATCHES "^org\\.example\\.")
  list(APPEND vt_example_identity "VT_PREFERENCES_FILE_NAME=${VT_PREFERENCES_FILE_NAME}")
endif()
if(VT_RELEASE AND vt_example_identity)
  list(JOIN vt_example_identity " and " vt_example_identity)
  message(WARNING
    " ********************************************************************\n"
    " NOT FOR RELEASE: the identity is the example one:\n"
    "   ${vt_example_identity}\n"
    " Set names of your own with -DVT_PLUGIN_IDENTIFIER=... and\n"
    " -DVT_PREFERENCES_FILE_NAME=... (docs/macos.md, the release checklist).\n"
    " ********************************************************************")
endif()
