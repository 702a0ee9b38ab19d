# Kernel extensions as bundles that the simulated kernel loads.
#
# orvex_kext_bundle(NAME <Bundle> LIBRARY <static library target>
#                   INFO_PLIST <file> [OUTPUT_DIR <dir>])
#   Builds <dir>/<Bundle>.kext/Contents/MacOS/<Bundle> (a loadable module made
#   of the whole static library) and copies the Info.plist beside it. The
#   module leaves the kernel's symbols to the host that loads it. The target
#   is <Bundle>_kext; <dir> defaults to ${CMAKE_BINARY_DIR}/Extensions.
#
# orvex_kext_host(<target>)
#   Makes an executable able to load such bundles: it exports its symbols and
#   carries the whole kernel library, so that every kernel class and call the
#   extension uses is there.
function(orvex_kext_bundle)
  cmake_parse_arguments(K "" "NAME;LIBRARY;INFO_PLIST;OUTPUT_DIR" "" ${ARGN})
  if(NOT K_OUTPUT_DIR)
    set(K_OUTPUT_DIR ${CMAKE_BINARY_DIR}/Extensions)
  endif()
  set(contents ${K_OUTPUT_DIR}/${K_NAME}.kext/Contents)
  set(target ${K_NAME}_kext)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp "// The module is its library's code.\n")
  add_library(${target} MODULE ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
  target_link_options(${target} PRIVATE
    -Wl,--whole-archive $<TARGET_FILE:${K_LIBRARY}> -Wl,--no-whole-archive)
  add_dependencies(${target} ${K_LIBRARY})
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX "" OUTPUT_NAME ${K_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${contents}/MacOS)
  # The module links nothing but its library's objects: the kernel's symbols
  # come from the host. Include directories come from the library.
  target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${K_LIBRARY},INCLUDE_DIRECTORIES>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${K_INFO_PLIST} ${contents}/Info.plist
    VERBATIM)
endfunction()

function(orvex_kext_host target)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  target_link_options(${target} PRIVATE
    -Wl,--whole-archive $<TARGET_FILE:PlatformKernel> -Wl,--no-whole-archive)
  add_dependencies(${target} PlatformKernel)
endfunction()
