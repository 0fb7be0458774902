# Helpers that give every deliverable the same shape.

# kx_compiled_in_version(TARGET): the deliverable's version, compiled in, behind
# the exported KxVersion_<TARGET> that the banner of a run reads: the project
# version and the deliverable's name, written here once for every library and
# plug-in, so no deliverable lacks one and none carries its own copy.
function(kx_compiled_in_version name)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}_compiled_in_version.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT
"// Written by the build (kx_compiled_in_version): the version of ${name}.
extern \"C\" __attribute__((visibility(\"default\"))) const char* KxVersion_${name}() { return \"${PROJECT_VERSION}\"; }
")
  target_sources(${name} PRIVATE ${source})
endfunction()

# Precompiled headers. Most of a small source's compile time is parsing the
# standard headers it includes (two seconds of a four-second unity batch), the
# same ones in nearly every source: the product's libraries and plug-ins reuse
# one precompiled header of them, made once per build folder by kx_std_pch
# with the build's own flags. Executables are left out (their code is
# position-independent of another kind), and so is the code under tests/ (the
# sanitizer pass compiles it at another optimisation level; the test programs
# have a precompiled header of their own, kx_test_pch_host). Turning the
# option off compiles each source with only what it includes itself: with
# -DKX_UNITY_BUILD=OFF that checks that every file includes what it uses.
option(KX_PRECOMPILED_HEADERS "Compile against precompiled standard, gtest and bench headers" ON)
set(KX_STD_PCH_HEADERS <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <deque> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view> <thread> <unordered_map>
  <variant> <vector>)
if(KX_PRECOMPILED_HEADERS)
  add_library(kx_std_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch_host.cpp)
  target_precompile_headers(kx_std_pch PRIVATE ${KX_STD_PCH_HEADERS})
endif()

# kx_std_pch_for(TARGET): a product library or plug-in compiles against kx_std_pch.
function(kx_std_pch_for name)
  if(KX_PRECOMPILED_HEADERS AND NOT CMAKE_CURRENT_SOURCE_DIR MATCHES "^${CMAKE_SOURCE_DIR}/tests(/|$)")
    target_precompile_headers(${name} REUSE_FROM kx_std_pch)
  endif()
endfunction()

# kx_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A shared library; its public headers live in <dir>/include.
function(kx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  target_compile_definitions(${name} PRIVATE KX_VERSION_STRING="${PROJECT_VERSION}")
  kx_compiled_in_version(${name})
  kx_std_pch_for(${name})
endfunction()

# kx_plugin(NAME SOURCES ... [LIBS ...]): a module loaded by name at run time
# (test modules, hook modules): a shared library without the "lib" prefix.
function(kx_plugin name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_definitions(${name} PRIVATE KX_VERSION_STRING="${PROJECT_VERSION}")
  kx_compiled_in_version(${name})
  kx_std_pch_for(${name})
endfunction()

# Test code is compiled without debug information: a failing assertion names
# its own file and line, a stack trace still names the test's functions, and
# line tables cost a tenth of the tests' compile time. A developer who steps
# through a test in a debugger turns them on.
option(KX_TEST_DEBUG_INFO "Compile the test programs' own code with line tables" OFF)

# The options of test code: see kx_test.
function(kx_test_code_options name)
  # Test code is built without optimisation (the code under test keeps its
  # own): it compiles in about 60 % of the time and the tests run as quickly.
  target_compile_options(${name} PRIVATE -O0)
  if(NOT KX_TEST_DEBUG_INFO)
    target_compile_options(${name} PRIVATE -g0)
  endif()
endfunction()

# Precompiled headers shared by the test programs, each made by a test-shaped
# program of its own (same flags as the tests), never run. Parsing gtest,
# gmock and the standard headers most tests use is most of a small test
# file's compile time: kx_gtest_pch holds them for every test program. The
# simulator's bench header (every device model the bench can make) costs a
# second or more again in each test file that starts a bench: kx_rigsim_pch
# adds it for the test programs that link RigSim.
set(KX_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h> ${KX_STD_PCH_HEADERS})
function(kx_test_pch_host name)
  if(TARGET ${name})
    return()
  endif()
  add_executable(${name} ${CMAKE_SOURCE_DIR}/tests/fixtures/pch_host.cpp)
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(headers ${KX_TEST_PCH_HEADERS})
  if(name STREQUAL "kx_rigsim_pch")
    target_link_libraries(${name} PRIVATE RigSim)
    list(APPEND headers <rigsim/bench.h>)
  endif()
  target_precompile_headers(${name} PRIVATE ${headers})
  kx_test_code_options(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pch)
endfunction()

# The measured run time of the long test programs (cmake/test-times.txt: a
# program's name, then its processor seconds for all its cases in one process
# in the normal pass and, if measured, in the sanitizer pass). A program not
# listed takes a few seconds at most.
function(kx_test_time name pass out)
  get_property(loaded GLOBAL PROPERTY KX_TEST_TIMES_LOADED)
  if(NOT loaded)
    file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/test-times.txt lines)
    foreach(line ${lines})
      string(REGEX REPLACE "#.*" "" line "${line}")
      string(STRIP "${line}" line)
      if(line)
        string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
        list(GET fields 0 program)
        list(LENGTH fields count)
        list(GET fields 1 normal)
        set_property(GLOBAL PROPERTY KX_TEST_TIME_normal_${program} ${normal})
        if(count GREATER 2)
          list(GET fields 2 sanitizer)
          set_property(GLOBAL PROPERTY KX_TEST_TIME_sanitizer_${program} ${sanitizer})
        endif()
      endif()
    endforeach()
    set_property(GLOBAL PROPERTY KX_TEST_TIMES_LOADED TRUE)
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/test-times.txt)
  endif()
  get_property(seconds GLOBAL PROPERTY KX_TEST_TIME_${pass}_${name})
  if(NOT seconds)
    set(seconds 0)
  endif()
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

# A test program runs all its cases in one process: starting a process (the
# dynamic loader, our libraries, GoogleTest) costs more than most cases. A
# long one runs in shards of about KX_TEST_SHARD_SECONDS of processor time
# each (GoogleTest deals the cases out round-robin), named NAME_shardK, so that
# two cores stay busy to the end; the longest start first (COST). The
# time-out is the whole program's measured time, ten times over, never less than
# 5 minutes (15 under the sanitizers), at most an hour: it catches a hang,
# not a slow machine.
set(KX_TEST_SHARD_SECONDS 25 CACHE STRING "Processor seconds a test program shard should take at most (normal pass; the sanitizer pass takes its counts from the measured times too)")
function(kx_add_test_program name workdir env labels seconds shards)
  math(EXPR per_shard "(${seconds} + ${shards} - 1) / ${shards}")
  # The whole program's time, not a shard's: one case may hold most of it,
  # and a busy machine stretches the clock time of a run of many thread
  # hand-overs far more than its processor time.
  math(EXPR timeout "${seconds} * 10")
  set(least 300)
  if(KX_SANITIZE)  # the instrumented code computes several times slower
    set(least 900)
  endif()
  if(timeout LESS least)
    set(timeout ${least})
  endif()
  if(timeout GREATER 3600)
    set(timeout 3600)
  endif()
  if(shards LESS 2)
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${workdir})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" LABELS "${labels}" TIMEOUT ${timeout} COST ${seconds})
    return()
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    add_test(NAME ${name}_shard${index} COMMAND ${name} WORKING_DIRECTORY ${workdir})
    set_tests_properties(${name}_shard${index} PROPERTIES
      ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}"
      LABELS "${labels}" TIMEOUT ${timeout} COST ${per_shard})
  endforeach()
endfunction()

# kx_test(NAME SOURCES ... [LIBS ...] [QT] [SANITIZER_SHARDS N]): one
# GoogleTest program, registered with ctest as one test (or a few shards, see
# above), run in the program folder unless WORKING_DIRECTORY says otherwise.
# QT tests run on the offscreen platform. GoogleTest prints only the failing
# cases with their messages and the summary (GTEST_BRIEF); GTEST_FILTER in the
# caller's environment narrows a run to some cases. SANITIZER_SHARDS sets the
# shard count of the sanitizer pass where no sanitizer time is measured.
function(kx_test name)
  cmake_parse_arguments(ARG "QT" "WORKING_DIRECTORY;SANITIZER_SHARDS" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kx_test_code_options(${name})
  # Case tables are designated initializers that name only the fields a case
  # sets; the rest keep their defaults on purpose.
  target_compile_options(${name} PRIVATE -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Copy and move assignment are tested with an object assigned to itself.
    target_compile_options(${name} PRIVATE -Wno-self-assign-overloaded)
  endif()
  if(KX_PRECOMPILED_HEADERS AND NOT ARG_QT)  # Qt programs build position-independent code of another kind
    set(pch kx_gtest_pch)
    if("RigSim" IN_LIST ARG_LIBS)
      set(pch kx_rigsim_pch)
    endif()
    kx_test_pch_host(${pch})
    target_precompile_headers(${name} REUSE_FROM ${pch})
  endif()
  set(workdir ${KX_BIN_DIR})
  if(ARG_WORKING_DIRECTORY)
    set(workdir ${ARG_WORKING_DIRECTORY})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fixtures/include)
  set(env "KX_TEST_BIN_DIR=${KX_BIN_DIR}" "KX_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "GTEST_BRIEF=1")
  if(ARG_QT)
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
  endif()
  set(labels unit ${ARG_LABELS})
  if(KX_SANITIZE)
    if(KX_REUSE_TESTS_FROM AND NOT ARG_QT)
      kx_reuse_test_program(${name} "${ARG_SOURCES}" "${ARG_LIBS}" reused)
      if(reused)
        list(APPEND env "LD_PRELOAD=${KX_ASAN_RUNTIME}")
      endif()
    endif()
    kx_test_time(${name} sanitizer seconds)
    if(seconds GREATER 0)
      math(EXPR shards "(${seconds} + ${KX_TEST_SHARD_SECONDS} * 2 - 1) / (${KX_TEST_SHARD_SECONDS} * 2)")
    elseif(ARG_SANITIZER_SHARDS)
      set(shards ${ARG_SANITIZER_SHARDS})
    else()
      set(shards 1)
    endif()
  else()
    kx_test_time(${name} normal seconds)
    math(EXPR shards "(${seconds} + ${KX_TEST_SHARD_SECONDS} - 1) / ${KX_TEST_SHARD_SECONDS}")
  endif()
  if(shards LESS 1)
    set(shards 1)
  endif()
  kx_add_test_program(${name} ${workdir} "${env}" "${labels}" ${seconds} ${shards})
endfunction()

# The sanitizer pass exists to check the product code, which lives in shared
# libraries and plug-ins. A test program whose own objects hold none of it (its
# sources are under tests/ and it links no static library from outside tests/)
# is the same program in both passes, so that pass can take the normal build's
# copy (KX_REUSE_TESTS_FROM, its program folder) instead of compiling the test
# code a second time under both sanitizers: the copy finds the instrumented
# libraries beside it ($ORIGIN comes first in its run path) and runs with the
# sanitizer runtime preloaded, which instrumented libraries loaded by an
# uninstrumented program need. Programs with product code of their own are
# built instrumented as before.
if(KX_SANITIZE AND KX_REUSE_TESTS_FROM)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(asan_runtime libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so)
  else()
    set(asan_runtime libasan.so)
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${asan_runtime}
    OUTPUT_VARIABLE KX_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${KX_ASAN_RUNTIME}" OR NOT EXISTS "${KX_ASAN_RUNTIME}")
    message(FATAL_ERROR "KX_REUSE_TESTS_FROM needs the compiler's AddressSanitizer runtime; not found (${KX_ASAN_RUNTIME})")
  endif()
endif()

# kx_static_product_code(OUT LIBS...): OUT is true when LIBS, followed through
# their public link interfaces, bring a static library built outside tests/.
function(kx_static_product_code out)
  set(pending ${ARGN})
  set(seen)
  while(pending)
    list(POP_FRONT pending lib)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    if(NOT TARGET "${lib}" OR lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${lib})
    get_target_property(type ${lib} TYPE)
    get_target_property(imported ${lib} IMPORTED)
    get_target_property(dir ${lib} SOURCE_DIR)
    if(NOT imported AND type STREQUAL "STATIC_LIBRARY" AND NOT dir MATCHES "^${CMAKE_SOURCE_DIR}/tests(/|$)")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(next ${lib} INTERFACE_LINK_LIBRARIES)
    if(next)
      list(APPEND pending ${next})
    endif()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# kx_reuse_test_program(NAME SOURCES LIBS OUT): in a sanitizer tree, stand the
# normal build's NAME in for this one when it holds no product code (see above).
function(kx_reuse_test_program name sources libs out)
  set(${out} FALSE PARENT_SCOPE)
  foreach(source ${sources})
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT path MATCHES "^${CMAKE_SOURCE_DIR}/tests/")
      return()
    endif()
  endforeach()
  kx_static_product_code(has_product_code ${libs})
  if(has_product_code)
    return()
  endif()
  # Only the copy is part of the build; its target stays defined so that ctest
  # finds the program under its name. The destination is a plain path: a
  # generator expression naming the target would make the copy build it.
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  add_custom_target(${name}_reused ALL
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KX_REUSE_TESTS_FROM}/${name} ${KX_BIN_DIR}/${name}
    COMMENT "Reusing the normal build's ${name}"
    VERBATIM)
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# kx_bench(NAME SOURCES ... [LIBS ...]): a Google Benchmark program.
function(kx_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

find_package(Threads REQUIRED)

# kx_apply_no_unity_list(FILE [SOURCE...]): the sources FILE names (one path
# from the top of the tree a line, # starts a comment) and the SOURCEs (from
# the top of the tree or absolute: KX_UNITY_ALONE) are kept out of unity
# batches in every folder of the tree. Called once, after every folder is added.
function(kx_apply_no_unity_list list_file)
  file(STRINGS ${list_file} lines)
  set(sources)
  foreach(line ${lines} ${ARGN})
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line)
      get_filename_component(path "${line}" ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
      list(APPEND sources ${path})
    endif()
  endforeach()
  # The sources a mutation run names are judged by what their tests notice: a
  # mutant that only draws a warning (a value no longer used) still compiles.
  set(mutated)
  foreach(line ${ARGN})
    get_filename_component(path "${line}" ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
    list(APPEND mutated ${path})
  endforeach()
  set(dirs ${CMAKE_SOURCE_DIR})
  set(pending ${CMAKE_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    list(APPEND pending ${subdirs})
  endwhile()
  if(sources)
    set_source_files_properties(${sources} DIRECTORY ${dirs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  if(mutated)
    set_property(SOURCE ${mutated} DIRECTORY ${dirs} APPEND PROPERTY COMPILE_OPTIONS -Wno-error)
  endif()
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
endfunction()
