# User-space bundles (plug-ins) that the simulated machine's CFBundle loads.
#
# orvex_user_bundle(NAME <Bundle> LIBRARIES <static libraries...>
#                   INFO_PLIST <file> EXPORTS <symbols...>
#                   [EXTENSION bundle|plugin|driver|app] [OUTPUT_DIR <dir>]
#                   [TARGET <target>])
#   Builds <dir>/<Bundle>.<ext>/Contents/MacOS/<Bundle>: a loadable module
#   made of the whole of the listed libraries (the plug-in's own code and
#   what is compiled into it), exporting only the EXPORTS symbols, so that
#   each copy a process loads keeps its own globals. The platform's symbols
#   come from the host. The Info.plist is copied to Contents/Info.plist.
#   The target is <Bundle>_bundle (or TARGET, for a bundle name with blanks);
#   <dir> defaults to ${CMAKE_BINARY_DIR}/PlugIns.
#
# orvex_bundle_host(<target>)
#   Makes an executable able to load such bundles: it exports its symbols and
#   carries the whole of the user-space platform libraries.
function(orvex_user_bundle)
  cmake_parse_arguments(B "" "NAME;INFO_PLIST;EXTENSION;OUTPUT_DIR;TARGET" "LIBRARIES;EXPORTS" ${ARGN})
  if(NOT B_OUTPUT_DIR)
    set(B_OUTPUT_DIR ${CMAKE_BINARY_DIR}/PlugIns)
  endif()
  if(NOT B_EXTENSION)
    set(B_EXTENSION bundle)
  endif()
  set(contents ${B_OUTPUT_DIR}/${B_NAME}.${B_EXTENSION}/Contents)
  set(target ${B_NAME}_bundle)
  if(B_TARGET)
    set(target ${B_TARGET})
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports)
  string(JOIN "; " globals ${B_EXPORTS})
  file(WRITE ${script} "{\n  global: ${globals};\n  local: *;\n};\n")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp "// The module is its libraries' code.\n")
  add_library(${target} MODULE ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
  set(whole "")
  foreach(lib IN LISTS B_LIBRARIES)
    list(APPEND whole $<TARGET_FILE:${lib}>)
    add_dependencies(${target} ${lib})
  endforeach()
  # The allocations the plug-in checks go through the host's wrappers, which
  # a test can make fail (PlugInAllocations.cpp).
  target_link_options(${target} PRIVATE -Wl,--version-script=${script}
    -Wl,--wrap=malloc -Wl,--wrap=calloc -Wl,--wrap=_ZnwmRKSt9nothrow_t -Wl,--wrap=_ZnamRKSt9nothrow_t
    -Wl,--whole-archive ${whole} -Wl,--no-whole-archive)
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX "" OUTPUT_NAME ${B_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${contents}/MacOS
    LINK_DEPENDS "${script};${whole}")  # relinked when a library changes
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${B_INFO_PLIST} ${contents}/Info.plist
    VERBATIM)
endfunction()

function(orvex_bundle_host target)
  set(ORVEX_BUNDLE_HOST_LIBRARIES PlatformCFPlugIn PlatformCoreFoundation PlatformMachUser PlatformMach
    PlatformIOKit PlatformDispatch PlatformCarbon PlatformCoreAudio PlatformCoreMIDI PlatformCoreServices
    PlatformDTrace PlatformCocoa PlatformSecurity)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  set(whole "")
  set(present "")
  foreach(lib IN LISTS ORVEX_BUNDLE_HOST_LIBRARIES)
    if(TARGET ${lib})
      list(APPEND present ${lib})
      get_target_property(kind ${lib} TYPE)
      if(kind STREQUAL "STATIC_LIBRARY")
        list(APPEND whole $<TARGET_FILE:${lib}>)
        add_dependencies(${target} ${lib})
      endif()
    endif()
  endforeach()
  target_link_options(${target} PRIVATE -Wl,--whole-archive ${whole} -Wl,--no-whole-archive)
  target_link_libraries(${target} PRIVATE ${present})
endfunction()
