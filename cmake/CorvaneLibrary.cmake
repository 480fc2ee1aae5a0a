# Shared build settings and the one function every library directory uses.

add_library(corvane_warnings INTERFACE)
target_compile_options(corvane_warnings INTERFACE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)  # clang has no -Wshadow=local
if(CORVANE_WERROR)
  target_compile_options(corvane_warnings INTERFACE -Werror)
endif()

if(CORVANE_SANITIZE OR CORVANE_FUZZ)
  set(_cv_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  if(CORVANE_FUZZ)
    list(APPEND _cv_san -fsanitize=fuzzer-no-link)
  endif()
  add_compile_options(${_cv_san})
  add_link_options(-fsanitize=address,undefined)
endif()

# corvane_library(<name> [SUBDIR <dir>] [DEPS <public deps>...] [PRIVATE_DEPS <deps>...]
#                 [TEST_DEPS <deps>...])
#
# Builds a static library from src/*.cpp with include/ as its public include
# directory. tests/*.cpp become <name>_tests and tests/e2e/*.cpp become
# <name>_e2e_tests (CTest label "e2e"); every GoogleTest case is its own CTest
# test, so each runs in a fresh process.
#
# A directory that builds two libraries (an engine and the I/O around it)
# calls this twice: the second call names SUBDIR io, so its sources are
# src/io/*.cpp and its tests tests/io/*.cpp and tests/io/e2e/*.cpp. Both share
# include/ (the I/O headers live in include/<library>/io/).
function(corvane_library name)
  cmake_parse_arguments(ARG "" "SUBDIR" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  set(_src_dir ${CMAKE_CURRENT_SOURCE_DIR}/src)
  set(_test_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  if(ARG_SUBDIR)
    set(_src_dir ${_src_dir}/${ARG_SUBDIR})
    set(_test_dir ${_test_dir}/${ARG_SUBDIR})
  endif()
  file(GLOB _srcs CONFIGURE_DEPENDS ${_src_dir}/*.cpp)
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} corvane_warnings)

  if(NOT CORVANE_BUILD_TESTS)
    return()
  endif()
  file(GLOB _unit CONFIGURE_DEPENDS ${_test_dir}/*.cpp)
  file(GLOB _e2e CONFIGURE_DEPENDS ${_test_dir}/e2e/*.cpp)
  foreach(kind unit e2e)
    if(kind STREQUAL "unit")
      set(_files ${_unit})
      set(_exe ${name}_tests)
      set(_labels unit)
    else()
      set(_files ${_e2e})
      set(_exe ${name}_e2e_tests)
      set(_labels e2e)
    endif()
    if(NOT _files)
      continue()
    endif()
    add_executable(${_exe} ${_files})
    target_link_libraries(${_exe} PRIVATE ${name} ${ARG_TEST_DEPS} corvane_testkit GTest::gmock GTest::gtest_main corvane_warnings)
    # Paths of the build tree reach tests through testkit (test_program,
    # testdata_path), so test objects compile the same in every checkout and
    # ccache can share them.
    target_compile_definitions(${_exe} PRIVATE CORVANE_PYTHON="${CORVANE_PYTHON}")
    gtest_discover_tests(${_exe} DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${_labels}" TIMEOUT 120)
  endforeach()
endfunction()

# corvane_test_program(<name> <sources>... [DEPS <deps>...])
# A helper executable that tests start as a child process. Its path reaches
# the tests through CORVANE_BINARY_DIR.
function(corvane_test_program name)
  if(NOT CORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} corvane_warnings)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-programs)
endfunction()
