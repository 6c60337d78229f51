# TinyXML 2.6.2 built from an unpacked source tree and linked into the
# plug-in: a static, position-independent library whose symbols stay hidden,
# so the plug-in needs no TinyXML at run time and cannot bind to another
# TinyXML (built with other options, another class layout) that the host's
# process already holds. scripts/setup unpacks Debian's source package, with
# its patches, into build/tinyxml; any other 2.6.2 tree carrying the fixes of
# CVE-2021-42260 and CVE-2023-34194 may be named instead.

set(VT_TINYXML_SOURCE_DIR "${PROJECT_SOURCE_DIR}/build/tinyxml/tinyxml-2.6.2"
    CACHE PATH "An unpacked TinyXML 2.6.2 source tree with the fixes of CVE-2021-42260 and CVE-2023-34194")

set(vt_tinyxml_sources tinyxml.cpp tinyxmlerror.cpp tinyxmlparser.cpp tinystr.cpp)
foreach(file tinyxml.h tinystr.h ${vt_tinyxml_sources})
  if(NOT EXISTS "${VT_TINYXML_SOURCE_DIR}/${file}")
    message(FATAL_ERROR
      "No TinyXML source tree at VT_TINYXML_SOURCE_DIR=${VT_TINYXML_SOURCE_DIR} (${file} is missing). "
      "Run scripts/setup, or name an unpacked TinyXML 2.6.2 tree with -DVT_TINYXML_SOURCE_DIR=...")
  endif()
endforeach()

file(READ "${VT_TINYXML_SOURCE_DIR}/tinyxml.h" vt_tinyxml_header)
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "TIXML_${part}_VERSION = ([0-9]+);" found "${vt_tinyxml_header}")
  list(APPEND vt_tinyxml_version "${CMAKE_MATCH_1}")
endforeach()
list(JOIN vt_tinyxml_version "." vt_tinyxml_version)
if(NOT vt_tinyxml_version STREQUAL "2.6.2")
  message(FATAL_ERROR "VT_TINYXML_SOURCE_DIR holds TinyXML ${vt_tinyxml_version}; the plug-in is built with 2.6.2")
endif()

# The fix of CVE-2023-34194: the declaration parser stops at the end of the
# text after white space. (The fix of CVE-2021-42260 is an added branch that
# leaves no such mark; a test of the built library holds both.)
file(READ "${VT_TINYXML_SOURCE_DIR}/tinyxmlparser.cpp" vt_tinyxml_parser)
if(NOT vt_tinyxml_parser MATCHES "p = SkipWhiteSpace\\( p, _encoding \\);[ \t\r\n]*if \\( !p \\|\\| !\\*p \\)")
  message(FATAL_ERROR "The TinyXML tree at ${VT_TINYXML_SOURCE_DIR} lacks the fix of CVE-2023-34194")
endif()

list(TRANSFORM vt_tinyxml_sources PREPEND "${VT_TINYXML_SOURCE_DIR}/")
add_library(vantaro_tinyxml STATIC ${vt_tinyxml_sources})
add_library(TinyXML::tinyxml ALIAS vantaro_tinyxml)
set_target_properties(vantaro_tinyxml PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
# Defined here, for TinyXML and for everything that includes its header.
target_compile_definitions(vantaro_tinyxml PUBLIC TIXML_USE_STL)
# Someone else's code, compiled without its warnings (vt_foreign_code_warnings).
target_compile_options(vantaro_tinyxml PRIVATE ${vt_foreign_code_warnings})
target_include_directories(vantaro_tinyxml SYSTEM PUBLIC "${VT_TINYXML_SOURCE_DIR}")
