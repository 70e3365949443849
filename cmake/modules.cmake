# One static library per top-level module under src/, one test executable per
# module under tests/. Sources are globbed so that adding a file needs no edit here.

function(tallowby_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE_DIRS;EXCLUDE_FILES" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # Folders holding other executables' sources (built by their own CMakeLists).
  foreach(_dir IN LISTS ARG_EXCLUDE_DIRS)
    list(FILTER _srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${_dir}/")
  endforeach()
  # Single sources that another library of the module's folder builds.
  foreach(_file IN LISTS ARG_EXCLUDE_FILES)
    list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/${_file})
  endforeach()
  if(NOT _srcs)
    set(_empty ${CMAKE_CURRENT_BINARY_DIR}/empty_module.cpp)
    file(WRITE ${_empty} "")
    set(_srcs ${_empty})
  endif()
  add_library(tallowby_${name} STATIC ${_srcs})
  target_include_directories(tallowby_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tallowby_${name} PUBLIC ${ARG_DEPS})
  tallowby_use_pch(tallowby_${name})
  tallowby_unity(tallowby_${name})
endfunction()

# Unity batches: a target's sources are compiled a few at a time, each batch one unit that
# includes its sources by their path from the checkout (so the batch files read the same in
# every clone and the compiler cache is shared between clones). Small batches: a changed
# source recompiles its batch. A source whose code cannot share a unit with its neighbours
# (names that clash in anonymous namespaces, macros) is marked in its folder's CMakeLists with
#   set_source_files_properties(<file> PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# before the target is made; sources with their own compile flags and generated sources are
# compiled alone as well. Configure with -DTALLOWBY_UNITY_BUILD=OFF for one unit per source.
option(TALLOWBY_UNITY_BUILD "Compile sources in small batches" ON)
set(TALLOWBY_UNITY_BATCH 6 CACHE STRING "Sources per unity batch")
function(tallowby_unity target)
  if(NOT TALLOWBY_UNITY_BUILD)
    return()
  endif()
  get_target_property(_srcs ${target} SOURCES)
  set(_batched)
  set(_alone)
  foreach(_src IN LISTS _srcs)
    cmake_path(ABSOLUTE_PATH _src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE _abs)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${_abs}" NORMALIZE _in_tree)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${_abs}" NORMALIZE _in_build)
    get_source_file_property(_defs ${_src} COMPILE_DEFINITIONS)
    get_source_file_property(_opts ${_src} COMPILE_OPTIONS)
    get_source_file_property(_gen ${_src} GENERATED)
    if(NOT _src MATCHES "\\.(cpp|cc)$" OR NOT _in_tree OR _in_build OR _defs OR _opts OR _gen)
      list(APPEND _alone ${_src})
    else()
      cmake_path(RELATIVE_PATH _abs BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _rel)
      list(APPEND _batched ${_rel})
    endif()
  endforeach()
  list(SORT _batched)
  # A source is in batch (its place in the sorted list) / batch size, whether or not it is
  # skipped, so that marking one source to compile alone never moves the others.
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/unity_${target})
  set(_units)
  set(_content)
  set(_in 0)
  set(_n 0)
  list(LENGTH _batched _count)
  set(_i 0)
  foreach(_rel IN LISTS _batched)
    math(EXPR _i "${_i} + 1")
    get_source_file_property(_skip ${PROJECT_SOURCE_DIR}/${_rel} SKIP_UNITY_BUILD_INCLUSION)
    if(_skip)
      list(APPEND _alone ${PROJECT_SOURCE_DIR}/${_rel})
    else()
      string(APPEND _content "#include \"${_rel}\"\n")
      math(EXPR _in "${_in} + 1")
    endif()
    math(EXPR _place "${_i} % ${TALLOWBY_UNITY_BATCH}")
    if(_place EQUAL 0 OR _i EQUAL _count)
      if(_in GREATER 0)
        file(CONFIGURE OUTPUT ${_dir}/batch_${_n}.cpp CONTENT "${_content}" @ONLY)
        list(APPEND _units ${_dir}/batch_${_n}.cpp)
      endif()
      math(EXPR _n "${_n} + 1")
      set(_content)
      set(_in 0)
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES SOURCES "${_alone};${_units}")
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# Precompiled headers: the standard library, nlohmann, fmt and the part of Asio that the
# runtime header and most coroutine code read (core/runtime.hpp is included by most units).
# One header is built for all of src/ (tallowby_core's) and one for all test executables
# (which add gtest and gmock); every other target reuses one of them, so the 200 MB header
# is compiled twice instead of once per target. Compile flags that change the reading of
# these headers must therefore be the same across src/ (and across tests/).
set(TALLOWBY_PCH_HEADERS <string> <string_view> <vector> <map> <unordered_map> <memory>
    <optional> <expected> <functional> <mutex> <variant> <filesystem> <nlohmann/json.hpp>
    <fmt/format.h>
    <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
    <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/strand.hpp>
    <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>
    <boost/asio/associated_executor.hpp> <boost/asio/async_result.hpp>
    <boost/asio/executor_work_guard.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp>
    <boost/asio/use_future.hpp> <boost/asio/detached.hpp>
    <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/as_tuple.hpp>
    <boost/asio/this_coro.hpp>)
function(tallowby_use_pch target)
  if(target STREQUAL "tallowby_core")
    target_precompile_headers(tallowby_core PRIVATE ${TALLOWBY_PCH_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM tallowby_core)
  endif()
endfunction()

# Optimisation by library. The libraries below hold code that runs once per user action and
# that no hot road calls: the bridge's command handlers (one call per click in the interface)
# and the installer and setup program. -O1 compiles them in about a sixth less time than -O2.
# Everything the proxy road, the converters, the JSON reader, the usage writer and its
# statistics, the session index and readers, sync and the account managers' per-request tokens
# run stays at -O2, and so does the shell: the linker keeps the first copy it meets of an inline
# or template function, and for Beast's HTTP parser and stream operations, which the proxy's
# server runs on every request, that copy is the bridge's. Debug builds are left as they are.
set(TALLOWBY_LOW_OPT_TARGETS tallowby_commands tallowby_installer tallowby_setup
    quillmark-tallowby-installer tallowby-make-package quillmark_tallowby_setup)
function(tallowby_apply_low_opt)
  foreach(_target IN LISTS TALLOWBY_LOW_OPT_TARGETS)
    if(TARGET ${_target})
      # Placed after CMAKE_CXX_FLAGS_<CONFIG> on the command line, so this level wins.
      target_compile_options(${_target} PRIVATE $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:RelWithDebInfo,Release>>:-O1>)
    endif()
  endforeach()
endfunction()

# Depth first over the link interfaces of a target's own static libraries: each library is put in
# front of those it depends on.
function(_tallowby_static_deps t)
  list(APPEND _seen ${t})
  get_target_property(_type ${t} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    get_target_property(_deps ${t} LINK_LIBRARIES)
  else()
    get_target_property(_deps ${t} INTERFACE_LINK_LIBRARIES)
  endif()
  foreach(_dep IN LISTS _deps)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _dep "${_dep}")
    if(NOT TARGET "${_dep}" OR "${_dep}" IN_LIST _seen)
      continue()
    endif()
    get_target_property(_imported ${_dep} IMPORTED)
    get_target_property(_dep_type ${_dep} TYPE)
    if(NOT _imported AND _dep_type STREQUAL "STATIC_LIBRARY")
      _tallowby_static_deps(${_dep})
    endif()
  endforeach()
  list(PREPEND _order ${t})
  set(_seen ${_seen} PARENT_SCOPE)
  set(_order ${_order} PARENT_SCOPE)
endfunction()

# The libraries above share many inline and template functions with the rest of the program
# (std::string's, the JSON value's, Asio's, the proxy's own types), and each object carries a
# copy of those it uses. lld keeps the copy of the first object it loads, and it loads an
# archive's objects when the archive, met on the link line, answers a symbol still missing. On
# the program's line the command handlers come before the services and the proxy (by their
# dependencies), so it kept the -O1 copies of many functions the proxy runs on each request.
# The target's other static libraries are therefore named once more, in front of its own
# objects: what the program reaches without the -O1 libraries is loaded from them first and
# keeps their copies, and the -O1 libraries' objects load later, where the usual line names
# them. The usual line is left as it is, so the objects linked, the symbols they answer and the
# shared libraries' order (the loader's search order) stay the same. Of the functions in
# cmake/hot-text.order, the program took 110 from the -O1 objects before and 57 after: their
# own, which no other library has. Other linkers are left as they were.
function(tallowby_load_low_opt_last target)
  if(NOT TALLOWBY_LINKER_LLD)
    return()
  endif()
  set(_seen)
  set(_order)
  _tallowby_static_deps(${target})
  list(REMOVE_ITEM _order ${target})
  set(_first)
  set(_low)
  foreach(_lib IN LISTS _order)
    if(_lib IN_LIST TALLOWBY_LOW_OPT_TARGETS)
      list(APPEND _low ${_lib})
    else()
      list(APPEND _first "$<TARGET_FILE:${_lib}>")
    endif()
  endforeach()
  if(_low AND _first)
    target_link_options(${target} PRIVATE ${_first})
  endif()
endfunction()

# Test sources run once per test: -O1 costs less to compile than the libraries' -O2; both keep
# line tables only (enough for backtraces).
set(TALLOWBY_TEST_COMPILE_OPTIONS -O1 -g1)

function(tallowby_tests name)
  # SERIAL: the tests use fixed resources (a well-known port) and run alone.
  cmake_parse_arguments(ARG "SERIAL" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  # Fixtures are found from here when tests are listed (the test environment is not set then).
  # The path lives in one generated file so that no other unit's compile line names the checkout.
  set(_dir_src ${CMAKE_CURRENT_BINARY_DIR}/test_source_dir.cpp)
  file(CONFIGURE OUTPUT ${_dir_src} CONTENT
       "#include \"test_source_dir.hpp\"\nconst char* tallowby::testing::source_dir() { return \"${PROJECT_SOURCE_DIR}\"; }\n")
  add_executable(${name}_tests ${_srcs} ${_dir_src})
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name}_tests PRIVATE ${TALLOWBY_TEST_COMPILE_OPTIONS})
  tallowby_test_pch()
  target_precompile_headers(${name}_tests REUSE_FROM tallowby_test_pch)
  tallowby_unity(${name}_tests)
  set(_serial)
  if(ARG_SERIAL)
    set(_serial RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                       PROPERTIES ENVIRONMENT "TALLOWBY_SOURCE_DIR=${PROJECT_SOURCE_DIR};TALLOWBY_BINARY_DIR=${PROJECT_BINARY_DIR}" ${_serial})
endfunction()

# The test executables' shared precompiled header, built once by a small object library with
# the same flags as the test sources.
function(tallowby_test_pch)
  if(TARGET tallowby_test_pch)
    return()
  endif()
  set(_src ${PROJECT_BINARY_DIR}/tallowby_test_pch.cpp)
  file(CONFIGURE OUTPUT ${_src} CONTENT "")
  add_library(tallowby_test_pch OBJECT ${_src})
  target_link_libraries(tallowby_test_pch PRIVATE tallowby_core GTest::gtest GTest::gmock)
  target_compile_options(tallowby_test_pch PRIVATE ${TALLOWBY_TEST_COMPILE_OPTIONS})
  target_precompile_headers(tallowby_test_pch PRIVATE ${TALLOWBY_PCH_HEADERS} <gtest/gtest.h>
                            <gmock/gmock.h>)
endfunction()

# The program and its benchmarks allocate through jemalloc: the proxy builds and frees many
# small JSON values per request on several threads, where jemalloc's per-thread caches cost
# about a third less time than glibc's malloc and its freed pages go back to the system.
# The tests keep the system allocator. Its settings are in src/app/allocator_conf.cpp.
function(tallowby_use_program_allocator target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/app/allocator_conf.cpp)
  target_link_libraries(${target} PRIVATE PkgConfig::JEMALLOC)
endfunction()
