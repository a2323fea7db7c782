# Settings that make the build cheaper without changing what it builds.
#
# lld links in about a third of ld.bfd's time; the test programs, the relay
# and every fuzz target link the large static libraries, so the links add up.
# -DVLT_LLD=OFF keeps the compiler's default linker.
include(CheckLinkerFlag)
option(VLT_LLD "Link with lld when the compiler can use it" ON)
if(VLT_LLD)
  check_linker_flag(CXX -fuse-ld=lld VLT_HAVE_LLD)
  if(VLT_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Debug information: empty keeps the build type's; "lines" (-g1) keeps line
# tables and function names only, which is all a backtrace or a sanitizer
# stack shows, for about a third less compile time. CI builds use "lines".
set(VLT_DEBUG_INFO "" CACHE STRING "Debug information: empty for the build type's, lines for line tables only")
set_property(CACHE VLT_DEBUG_INFO PROPERTY STRINGS "" lines)
if(VLT_DEBUG_INFO STREQUAL "lines")
  add_compile_options(-g1)
elseif(NOT VLT_DEBUG_INFO STREQUAL "")
  message(FATAL_ERROR "VLT_DEBUG_INFO must be empty or lines, not '${VLT_DEBUG_INFO}'")
endif()

# Options added to the test programs' own code after the build type's: the
# libraries they test keep the build type's optimisation, while optimising
# gtest's expanded assertions at -O2 costs about a third of a test program's
# compile time and buys nothing. Empty compiles the tests like the libraries,
# as a Debug build does by default.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(_vlt_test_code_default "")
else()
  set(_vlt_test_code_default -O1)
endif()
set(VLT_TEST_CODE_OPTIONS "${_vlt_test_code_default}" CACHE STRING "Compile options for the test programs' own sources")
