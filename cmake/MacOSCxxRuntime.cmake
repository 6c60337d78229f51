# The C++ runtime of the macOS cross build: libc++ and libc++abi compiled from
# the LLVM sources that come with the SDK parts (VT_MACOS_SDK_PARTS, set by
# the toolchain file), for the plug-in's target and deployment target, and
# linked into the plug-in. Their symbols stay hidden: the plug-in exports only
# its entry, and the host's own libc++ is not touched. The same headers
# compile the plug-in (docs/macos.md).

set(vt_libcxx "${VT_MACOS_SDK_PARTS}/libcxx")
set(vt_libcxxabi "${VT_MACOS_SDK_PARTS}/libcxxabi")
# All of the library's sources but those of other systems (src/support/);
# the linker takes only the objects that the plug-in needs. libc++abi without
# its variant for code built without exceptions.
file(GLOB vt_libcxx_sources "${vt_libcxx}/src/*.cpp" "${vt_libcxx}/src/experimental/*.cpp"
     "${vt_libcxx}/src/filesystem/*.cpp" "${vt_libcxx}/src/ryu/*.cpp")
file(GLOB vt_libcxxabi_sources "${vt_libcxxabi}/src/*.cpp")
list(FILTER vt_libcxxabi_sources EXCLUDE REGEX "/cxa_noexception\\.cpp$")

add_library(vantaro_libcxx STATIC ${vt_libcxx_sources})
# operator new and delete come from libc++abi.
target_compile_definitions(vantaro_libcxx PRIVATE
  _LIBCPP_BUILDING_LIBRARY _LIBCPP_DISABLE_NEW_DELETE_DEFINITIONS LIBCXX_BUILDING_LIBCXXABI)
target_include_directories(vantaro_libcxx PRIVATE "${vt_libcxx}/src")

add_library(vantaro_libcxxabi STATIC ${vt_libcxxabi_sources})
# HAS_THREAD_LOCAL: each thread's exception state in a thread_local of its
# own (plain data, freed by dyld), not under a pthread key whose destructor
# lies in the plug-in: a thread that ever threw in the plug-in would call
# that destructor when it ends, after the host may have unloaded the code.
target_compile_definitions(vantaro_libcxxabi PRIVATE _LIBCXXABI_BUILDING_LIBRARY _LIBCPP_BUILDING_LIBRARY HAS_THREAD_LOCAL)
target_include_directories(vantaro_libcxxabi PRIVATE "${vt_libcxxabi}/src" "${vt_libcxx}/src")

foreach(runtime vantaro_libcxx vantaro_libcxxabi)
  set_target_properties(${runtime} PROPERTIES
    CXX_STANDARD 20
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${runtime} PRIVATE ${vt_foreign_code_warnings} -funwind-tables
    # Wherever the SDK parts lie, no path of the build machine is left.
    "-ffile-prefix-map=${VT_MACOS_SDK_PARTS}/=macos-sdk/")
endforeach()
