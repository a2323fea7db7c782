# Fuzz targets for the parsers of outside input.
#
#   vlt_fuzz_target(<name> DEPS <libs...>)
#
# builds tests/fuzz/<name>.cpp, which defines
#   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
# Its seed corpus lives in tests/fuzz/corpus/<name>/ (small files, checked in).
#
# With -DVLT_FUZZ=ON (clang only) everything is compiled with
# -fsanitize=fuzzer-no-link,address,undefined and each target is linked with
# libFuzzer's driver; scripts/run-fuzz.sh builds and runs them. In any other
# build each target is a plain executable that replays its seed corpus through
# the same entry point, registered as the test fuzz_replay_<name>, so the
# ordinary build type-checks every target and the suite runs every seed.
#
# The custom target vlt_fuzz_targets builds all of them; the build tree's
# fuzz-targets.txt lists "<name> <executable> <seed corpus>" one per line.
option(VLT_FUZZ "Build the fuzz targets with libFuzzer, ASan and UBSan (clang only)" OFF)

set(VLT_FUZZ_SANITIZERS address,undefined)
if(VLT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VLT_FUZZ=ON needs clang: configure with CC=clang CXX=clang++")
  endif()
  if(VLT_SANITIZE)
    message(FATAL_ERROR "VLT_FUZZ=ON already builds with ${VLT_FUZZ_SANITIZERS}; leave VLT_SANITIZE empty")
  endif()
  # A UBSan finding aborts the run like an ASan one instead of printing and going on.
  # -O1 and line tables only: about a quarter less compile time than -O2 -g,
  # still fast to run and with file:line in every sanitizer stack.
  add_compile_options(-fsanitize=fuzzer-no-link,${VLT_FUZZ_SANITIZERS}
                      -fno-sanitize-recover=all -fno-omit-frame-pointer
                      -O1 -gline-tables-only)
  add_link_options(-fsanitize=${VLT_FUZZ_SANITIZERS})
endif()

add_custom_target(vlt_fuzz_targets)
set_property(GLOBAL PROPERTY VLT_FUZZ_TARGET_LINES "")

function(vlt_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(_source ${PROJECT_SOURCE_DIR}/tests/fuzz/${name}.cpp)
  set(_corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  if(NOT EXISTS ${_source})
    message(FATAL_ERROR "vlt_fuzz_target(${name}): ${_source} does not exist")
  endif()
  if(NOT IS_DIRECTORY ${_corpus})
    message(FATAL_ERROR "vlt_fuzz_target(${name}): seed corpus ${_corpus} does not exist")
  endif()
  if(VLT_FUZZ)
    add_executable(${name} ${_source})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    # The replay driver is compiled once for all targets.
    if(NOT TARGET vlt_fuzz_replay_main)
      add_library(vlt_fuzz_replay_main STATIC ${PROJECT_SOURCE_DIR}/tests/fuzz/support/ReplayMain.cpp)
      target_compile_options(vlt_fuzz_replay_main PRIVATE ${VLT_WARNINGS})
    endif()
    add_executable(${name} ${_source})
    target_link_libraries(${name} PRIVATE vlt_fuzz_replay_main)
    add_test(NAME fuzz_replay_${name} COMMAND ${name} ${_corpus})
  endif()
  target_compile_options(${name} PRIVATE ${VLT_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(vlt_fuzz_targets ${name})
  set_property(GLOBAL APPEND_STRING PROPERTY VLT_FUZZ_TARGET_LINES
               "${name} ${CMAKE_BINARY_DIR}/fuzz/${name} ${_corpus}\n")
endfunction()

# Called once after every vlt_fuzz_target: writes the list the fuzz script runs.
function(vlt_fuzz_write_list)
  get_property(_lines GLOBAL PROPERTY VLT_FUZZ_TARGET_LINES)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${_lines}")
endfunction()
