# Build helpers shared by every folder of the tree.

add_compile_options(-Wall -Wextra -Werror)
# g++ 12's flow analysis at -O2 reports out-of-bounds copies inside the
# standard library's own vector code that cannot happen (GCC bug 107852 and
# kin); optimised g++ builds keep those three warnings as warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-Wno-error=array-bounds>
                      $<$<NOT:$<CONFIG:Debug>>:-Wno-error=stringop-overflow>
                      $<$<NOT:$<CONFIG:Debug>>:-Wno-error=stringop-overread>)
endif()

# orvex_kernel_code(target): code that runs inside the kernel extension is built
# as kernel code is: no exceptions, no RTTI.
function(orvex_kernel_code target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

# orvex_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...])
# One gtest executable; its cases are registered with CTest one by one.
function(orvex_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest OrvexTestMain)
  gtest_discover_tests(${T_NAME} PROPERTIES LABELS "${T_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()

# orvex_add_fuzz_target(NAME name SOURCE file.cpp CORPUS dir [LIBS ...])
# With ORVEX_FUZZ the source becomes a libFuzzer binary. In every other build the
# same source is linked with a replay driver and the corpus runs as a ctest test
# labelled `fuzz`; seed files are named after the fault they cover.
function(orvex_add_fuzz_target)
  cmake_parse_arguments(F "" "NAME;SOURCE;CORPUS" "LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCE})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  if(ORVEX_FUZZ)
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${F_NAME} PRIVATE OrvexFuzzReplay)
    add_test(NAME ${F_NAME}.replay COMMAND ${F_NAME} ${F_CORPUS})
    set_tests_properties(${F_NAME}.replay PROPERTIES LABELS fuzz)
  endif()
endfunction()

# Adds every direct sub-folder of the current folder that has a CMakeLists.txt.
function(orvex_add_child_dirs)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
