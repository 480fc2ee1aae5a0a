# Shared build settings and the one function every library directory uses.

# Every program links with lld when the compiler can use it: it links a test
# program in about a fifth of the time GNU ld takes (a desktop test program
# 0.7 s instead of 3.6 s with g++, a sanitized one 2 s instead of 12 s), and
# the build links some sixty programs. -DCORVANE_LLD=OFF keeps the default.
option(CORVANE_LLD "Link with lld when the compiler accepts -fuse-ld=lld" ON)
if(CORVANE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld CORVANE_HAVE_LLD)
  if(CORVANE_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Programs keep their line tables zlib-compressed (gdb and the sanitizers
# read them so): a program's debug sections, mostly the names of template
# instances, shrink to about a third, and a build tree from 8 GB to about
# 3.5 GB, for half a second more per link.
option(CORVANE_COMPRESS_DEBUG "Link programs with compressed debug sections" ON)
if(CORVANE_COMPRESS_DEBUG)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -Wl,--compress-debug-sections=zlib CORVANE_HAVE_COMPRESS_DEBUG)
  if(CORVANE_HAVE_COMPRESS_DEBUG)
    add_link_options(-Wl,--compress-debug-sections=zlib)
  endif()
endif()

# A program records only the shared libraries it uses. Without it each one
# loads every library named on the link lines of the static libraries it
# links: the RDP viewer's benchmark child loaded 250 (the web view's and
# GStreamer's among them) and spent over a tenth of a second looking up
# symbols before main.
add_link_options(LINKER:--as-needed)

add_library(corvane_warnings INTERFACE)
target_compile_options(corvane_warnings INTERFACE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)  # clang has no -Wshadow=local
if(CORVANE_WERROR)
  target_compile_options(corvane_warnings INTERFACE -Werror)
endif()
# g++ warns when a class uses a type of an anonymous namespace outside the
# main file, which is meant for headers; in a unity build every source is
# included by the batch file, so the warning would hit each such class.
if(CORVANE_UNITY_BUILD)
  target_compile_options(corvane_warnings INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endif()

# Test code (the test programs, testkit's fixtures and the helper programs
# tests start) is compiled -Og in the optimised builds: it compiles in about
# 60% of the time -O2 takes (Asio and GoogleTest templates dominate), and the
# libraries under test keep the build type's optimisation.
# In the sanitizer build (Debug, -O1 for the libraries) test code is -O0:
# clang compiles an instrumented test file in about 60% of the time, while
# the code under test, where the tests and fuzz targets spend their time,
# keeps -O1.
add_library(corvane_test_code INTERFACE)
target_compile_options(corvane_test_code INTERFACE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>
  $<$<CONFIG:Debug>:-O0>)

if(CORVANE_SANITIZE OR CORVANE_FUZZ)
  set(_cv_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  if(CORVANE_FUZZ)
    list(APPEND _cv_san -fsanitize=fuzzer-no-link)
  endif()
  add_compile_options(${_cv_san})
  add_link_options(-fsanitize=address,undefined)
endif()

# The sanitizer build (CORVANE_SANITIZE) covers what reads bytes from a peer:
# the engine and protocol libraries below, their unit tests, the cross-library
# unit tests of tests/ and the fuzz targets. Other libraries are built there
# only when one of those links them; their tests, every e2e and heavy test and
# the test programs are left out.
set(CORVANE_SANITIZED_LIBRARIES corvane_media_policy corvane_core corvane_proto corvane_evidence
  corvane_host_core corvane_viewer_core corvane_rdp_core
  corvane_vpn_broker corvane_ssh_tunnel_core corvane_relay)

# corvane_library(<name> [SUBDIR <dir>] [DEPS <public deps>...] [PRIVATE_DEPS <deps>...]
#                 [TEST_DEPS <deps>...] [HEAVY_RESOURCES <resource>...])
#
# Builds a static library from src/*.cpp with include/ as its public include
# directory. tests/*.cpp become <name>_tests (CTest label "unit") and
# tests/e2e/*.cpp become <name>_e2e_tests (label "e2e"); see corvane_gtests.
#
# HEAVY_SHARDS splits the heavy program's shuffled run into that many parts
# (see corvane_heavy_tests). HEAVY_RESOURCES names what tests/heavy/*.cpp need of the machine (root,
# netns, xvfb, pulseaudio): they become <name>_heavy_tests, registered with
# corvane_heavy_tests.
#
# A directory that builds two libraries (an engine and the I/O around it)
# calls this twice: the second call names SUBDIR io, so its sources are
# src/io/*.cpp and its tests tests/io/*.cpp, tests/io/e2e/*.cpp and
# tests/io/heavy/*.cpp. Both share include/ (the I/O headers live in
# include/<library>/io/).
function(corvane_library name)
  cmake_parse_arguments(ARG "" "SUBDIR;HEAVY_SHARDS" "DEPS;PRIVATE_DEPS;TEST_DEPS;HEAVY_RESOURCES" ${ARGN})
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

  if(CORVANE_SANITIZE)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    if(NOT name IN_LIST CORVANE_SANITIZED_LIBRARIES)
      # Built here only because a sanitized test or fuzz target links it
      # (the I/O libraries, mostly Beast and coroutines): -O0 compiles it in
      # about 60% of the time.
      target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
      return()
    endif()
  endif()
  if(NOT CORVANE_BUILD_TESTS)
    return()
  endif()
  file(GLOB _unit CONFIGURE_DEPENDS ${_test_dir}/*.cpp)
  file(GLOB _e2e CONFIGURE_DEPENDS ${_test_dir}/e2e/*.cpp)
  file(GLOB _heavy CONFIGURE_DEPENDS ${_test_dir}/heavy/*.cpp)
  if(_heavy AND NOT ARG_HEAVY_RESOURCES)
    message(FATAL_ERROR "${name}: tests in ${_test_dir}/heavy need HEAVY_RESOURCES")
  endif()
  foreach(kind unit e2e heavy)
    if(kind STREQUAL "unit")
      set(_files ${_unit})
      set(_exe ${name}_tests)
    else()
      set(_files ${_${kind}})
      set(_exe ${name}_${kind}_tests)
    endif()
    if(NOT _files)
      continue()
    endif()
    add_executable(${_exe} ${_files})
    target_link_libraries(${_exe} PRIVATE ${name} ${ARG_TEST_DEPS} corvane_testkit GTest::gmock corvane_test_main corvane_warnings
      corvane_test_code)
    # Paths of the build tree reach tests through testkit (test_program,
    # testdata_path), so test objects compile the same in every checkout and
    # ccache can share them.
    target_compile_definitions(${_exe} PRIVATE CORVANE_PYTHON="${CORVANE_PYTHON}")
    if(kind STREQUAL "heavy")
      if(NOT ARG_HEAVY_SHARDS)
        set(ARG_HEAVY_SHARDS 1)
      endif()
      corvane_heavy_tests(${_exe} RESOURCES ${ARG_HEAVY_RESOURCES} SHARDS ${ARG_HEAVY_SHARDS})
    else()
      corvane_gtests(${_exe} ${kind})
    endif()
  endforeach()
endfunction()

# corvane_gtests(<test executable> <unit|e2e>)
#
# Registers a GoogleTest program with CTest twice:
#   - every test case as its own CTest test (label "unit" or "e2e"), so that
#     each runs in a fresh process and `ctest -R <case>` finds it;
#   - the whole program once as <executable>.shuffled with --gtest_shuffle
#     (label "shuffle"), which shows that the cases do not depend on their
#     order or on state another case left in the process.
# A plain `ctest` runs the first kind only: CTestCustom.cmake in the build
# directory ignores the .shuffled tests unless CORVANE_CTEST_SHUFFLE=1, which
# scripts/test sets to run `ctest -L shuffle` (each case once, in one
# process per program). In the sanitizer build only unit programs are built.
function(corvane_gtests exe kind)
  cmake_parse_arguments(ARG "" "SHARDS" "RESOURCES" ${ARGN})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  if(CORVANE_SANITIZE AND NOT kind STREQUAL "unit")
    set_target_properties(${exe} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  set(_labels ${kind})
  set(_props TIMEOUT 120)
  set(_binary_props TIMEOUT 1500)
  # Without timings of an earlier run (a fresh build tree) CTest starts the
  # costliest tests first: the heavy programs, which take their lock one after
  # another, then the end-to-end ones, so the long ones do not start last.
  if(kind STREQUAL "heavy")
    list(APPEND _binary_props COST 3)
  elseif(kind STREQUAL "e2e")
    list(APPEND _binary_props COST 2)
  endif()
  if(ARG_RESOURCES)
    list(APPEND _labels ${ARG_RESOURCES})
    # One case at a time (ctest -R, -L heavy); the shuffled programs take a
    # slot of "heavy" instead, which scripts/test gives CORVANE_HEAVY_AT_ONCE of.
    list(APPEND _props RESOURCE_LOCK corvane_heavy)
    list(APPEND _binary_props RESOURCE_GROUPS heavy:1)
  endif()
  # The cases' properties are set by a script CTest reads after the list of
  # cases: gtest_discover_tests would split a list of labels into property
  # names of their own (a heavy case lost its second label, its time-out and
  # its lock).
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST TEST_LIST ${exe}_CASES)
  set(_case_script ${CMAKE_CURRENT_BINARY_DIR}/${exe}_case_properties.cmake)
  list(JOIN _labels "\\;" _labels_text)
  list(JOIN _props " " _props_text)
  file(WRITE ${_case_script}
    "if(${exe}_CASES)\n"
    "  set_tests_properties(\${${exe}_CASES} PROPERTIES LABELS \"${_labels_text}\" ${_props_text})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_case_script})
  if(ARG_SHARDS EQUAL 1)
    add_test(NAME ${exe}.shuffled COMMAND ${exe} --gtest_shuffle)
    set_tests_properties(${exe}.shuffled PROPERTIES LABELS "shuffle;${_labels}" ${_binary_props})
    set_property(GLOBAL APPEND PROPERTY CORVANE_SHUFFLED_TESTS ${exe}.shuffled)
  else()
    # GoogleTest's own sharding: part k of n runs every n-th case (each part
    # shuffled), so the parts of a long program can run side by side.
    math(EXPR _last "${ARG_SHARDS} - 1")
    foreach(_k RANGE ${_last})
      set(_name ${exe}.shuffled.${_k})
      add_test(NAME ${_name} COMMAND ${exe} --gtest_shuffle)
      set_tests_properties(${_name} PROPERTIES LABELS "shuffle;${_labels}" ${_binary_props}
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${_k}")
      set_property(GLOBAL APPEND PROPERTY CORVANE_SHUFFLED_TESTS ${_name})
    endforeach()
  endif()
endfunction()

# corvane_heavy_tests(<test executable> RESOURCES <resource>... [SHARDS <n>])
#
# Registers a GoogleTest program whose tests need something of the machine
# that only one test may hold at a time on a small CI machine: root, netns
# (network namespaces), xvfb (an X server), pulseaudio (a sound server),
# wayland (a headless compositor with PipeWire, corvane_testkit/wayland_session.h),
# pipewire (PipeWire with WirePlumber, corvane_testkit/pipewire_stack.h). Its
# tests get the labels "heavy" and one per resource. Run case by case (ctest
# -R, -L heavy) they share the CTest resource lock corvane_heavy, so no two
# run at once; run as whole shuffled programs (scripts/test) each program, or
# each of its SHARDS parts, takes one of the CORVANE_HEAVY_AT_ONCE slots of
# the resource "heavy" that build/heavy-slots.json gives CTest, so that many
# run side by side: the tests wait on
# their servers and windows far more than they compute, and every test picks
# its own display, sockets, namespaces and ports. Each test body starts with
# CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::...) from
# corvane_testkit/resources.h, which fails the test with a clear message when
# the resource is missing (off CI, root and netns tests skip with the message
# instead). Not built in the sanitizer build.
function(corvane_heavy_tests exe)
  cmake_parse_arguments(ARG "" "SHARDS" "RESOURCES" ${ARGN})
  set(_known root netns xvfb pulseaudio wayland pipewire)
  foreach(_r ${ARG_RESOURCES})
    if(NOT _r IN_LIST _known)
      message(FATAL_ERROR "corvane_heavy_tests(${exe}): unknown resource ${_r} (known: ${_known})")
    endif()
  endforeach()
  if(NOT ARG_RESOURCES)
    message(FATAL_ERROR "corvane_heavy_tests(${exe}): name the RESOURCES its tests need")
  endif()
  corvane_gtests(${exe} heavy RESOURCES ${ARG_RESOURCES} SHARDS ${ARG_SHARDS})
endfunction()

set(CORVANE_HEAVY_AT_ONCE 2 CACHE STRING "Heavy test programs scripts/test runs side by side")
file(WRITE ${CMAKE_BINARY_DIR}/heavy-slots.json
  "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"heavy\": [{\"id\": \"slots\", \"slots\": ${CORVANE_HEAVY_AT_ONCE}}]}]}\n")

# Written once the whole tree is configured: the .shuffled tests are ignored
# by a plain `ctest` (see corvane_gtests).
function(_corvane_write_ctest_custom)
  get_property(_shuffled GLOBAL PROPERTY CORVANE_SHUFFLED_TESTS)
  file(WRITE ${CMAKE_BINARY_DIR}/CTestCustom.cmake
    "# Generated by cmake/CorvaneLibrary.cmake.\n"
    "if(NOT \"\$ENV{CORVANE_CTEST_SHUFFLE}\" STREQUAL \"1\")\n"
    "  list(APPEND CTEST_CUSTOM_TESTS_IGNORE ${_shuffled})\n"
    "endif()\n")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _corvane_write_ctest_custom)

# corvane_test_program(<name> <sources>... [DEPS <deps>...])
# A helper executable that tests start as a child process. Its path reaches
# the tests through CORVANE_BINARY_DIR. Only the e2e and heavy tests start
# them, so the sanitizer build has none.
function(corvane_test_program name)
  if(NOT CORVANE_BUILD_TESTS OR CORVANE_SANITIZE)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} corvane_warnings corvane_test_code)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-programs)
endfunction()
