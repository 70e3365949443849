# One static library per top-level module under src/, one test executable per
# module under tests/. Sources are globbed so that adding a file needs no edit here.

function(tallowby_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    set(_empty ${CMAKE_CURRENT_BINARY_DIR}/empty_module.cpp)
    file(WRITE ${_empty} "")
    set(_srcs ${_empty})
  endif()
  add_library(tallowby_${name} STATIC ${_srcs})
  target_include_directories(tallowby_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tallowby_${name} PUBLIC ${ARG_DEPS})
endfunction()

function(tallowby_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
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
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                       PROPERTIES ENVIRONMENT "TALLOWBY_SOURCE_DIR=${PROJECT_SOURCE_DIR};TALLOWBY_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
