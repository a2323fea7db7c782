# One static library per subsystem folder. Every .cpp in the folder and in its
# inner folders belongs to the library, except under an inner folder with a
# CMakeLists.txt of its own (a library of its own, such as http/server).
# Include paths are rooted at src/, so code says
# #include "foundation/text/UString.h".
# Every warning is an error in the project's own code, tests and tools included,
# so the build stays at none.
set(VLT_WARNINGS -Wall -Wextra -Werror)

# The libraries compile their sources in batches of VLT_UNITY_BATCH_SIZE, each
# batch one translation unit: the standard library, Boost and OpenSSL headers
# that every source includes are then parsed once a batch instead of once a
# file, which is most of the compile time. A batch is the sources pasted one
# after the other, so names in a source's anonymous namespace must not clash
# with those of another source of the same library (give a file's helpers
# names of their own); -DVLT_UNITY_BUILD=OFF builds file by file.
option(VLT_UNITY_BUILD "Compile the libraries in batches of sources" ON)
set(VLT_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch when VLT_UNITY_BUILD is on")

# The test programs are batched the same way, and there gtest's headers are
# the bulk of every file. Which files share a batch shifts whenever a file is
# added, so each test file must hold up next to any other file of its program
# pasted before or after it: its file-level helpers, fixtures, constants,
# aliases and using-declarations must not repeat a name another file of the
# program uses, and a using-directive must not reach into the files after it.
# A file whose helpers have common names (Text, Bytes, Parse) puts everything
# after its includes in a namespace named after the file
# (namespace hash_value_test { ... }); that keeps its names and its using-
# directives to itself. A file that cannot share a batch (it defines macros
# other files use differently) is marked SKIP_UNITY_BUILD_INCLUSION in its
# folder's CMakeLists.txt with the reason. -DVLT_TEST_UNITY_BATCH_SIZE=0
# compiles each test program as a single batch, which shows every clash at once.
set(VLT_TEST_UNITY_BATCH_SIZE 8 CACHE STRING "Test sources per batch when VLT_UNITY_BUILD is on (0: one batch a program)")

function(vlt_unity target)
  cmake_parse_arguments(ARG "" "BATCH" "" ${ARGN})
  if("${ARG_BATCH}" STREQUAL "")
    set(ARG_BATCH ${VLT_UNITY_BATCH_SIZE})
  endif()
  if(VLT_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ARG_BATCH})
    # A class of one source whose member has a type from that source's
    # anonymous namespace is fine; GCC only sees that the batch did not
    # define the type itself and warns.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# The .cpp files of the current folder and its inner folders, leaving out the
# inner folders that are built on their own.
function(vlt_folder_sources out)
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE _lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  set(_kept "")
  foreach(_source IN LISTS _all)
    set(_own TRUE)
    foreach(_list IN LISTS _lists)
      get_filename_component(_dir ${_list} DIRECTORY)
      string(FIND "${_source}" "${_dir}/" _at)
      if(_at EQUAL 0)
        set(_own FALSE)
      endif()
    endforeach()
    if(_own)
      list(APPEND _kept ${_source})
    endif()
  endforeach()
  set(${out} ${_kept} PARENT_SCOPE)
endfunction()

function(vlt_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  vlt_folder_sources(_sources)
  if(_sources)
    add_library(${name} STATIC ${_sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE ${VLT_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    vlt_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# One test executable per tests/ folder with a CMakeLists.txt, from every .cpp
# in it and in its inner folders.
function(vlt_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  vlt_folder_sources(_sources)
  if(NOT _sources)
    return()
  endif()
  add_executable(${name} ${_sources})
  target_compile_options(${name} PRIVATE ${VLT_WARNINGS} ${VLT_TEST_CODE_OPTIONS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  vlt_unity(${name} BATCH ${VLT_TEST_UNITY_BATCH_SIZE})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "VLT_TEST_DATA=${PROJECT_SOURCE_DIR}/../shared/testdata")
endfunction()

# Compiles the certificates of a PEM file into a library as the base64 texts
# of their DER encodings: const char* const SYMBOL[COUNT], declared in HEADER.
# The file is the one the cache variable named by VARIABLE holds, or DEFAULT
# when that is empty (the build's test PKI).
function(vlt_embed_certificates target symbol count header variable default)
  if(${variable})
    set(_input ${${variable}})
  else()
    set(_input ${default})
  endif()
  set(_source ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp)
  add_custom_command(
    OUTPUT ${_source}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${_input} -DOUTPUT=${_source} -DCOUNT=${count}
            -DSYMBOL=${symbol} -DHEADER=${header}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedCertificates.cmake
    DEPENDS ${_input} ${PROJECT_SOURCE_DIR}/cmake/EmbedCertificates.cmake
    COMMENT "Embedding ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_source})
endfunction()
