# quellbar_module(NAME DEPS <libs...> TEST_DEPS <libs...> [TEST_LABELS <labels...>])
#
# One library per source folder: every *.cc of the folder except *_test.cc and the test helpers.
# Test helpers are the files testing.h, testing.cc, *_testing.h and *_testing.cc; they form the
# library NAME_testing, which links NAME and the NAME_testing of every module in DEPS, so that a
# test of a module can use the helpers of the modules below it. Tests, benchmarks and fuzzers
# link NAME_testing; the agent never does. The folder's *_test.cc files form one GoogleTest
# binary NAME_test, run by CTest with the label "unit" (or TEST_LABELS). Includes start at src/.
#
# The global properties QUELLBAR_MODULE_ARCHIVES and QUELLBAR_TESTING_ARCHIVES collect the
# static libraries of both kinds, for the check that the agent holds no test helper.
set(QUELLBAR_TESTING_REGEX "(^|/|_)testing\\.(cc|h)$")
function(quellbar_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  set(testing_srcs ${srcs})
  list(FILTER testing_srcs INCLUDE REGEX "${QUELLBAR_TESTING_REGEX}")
  list(FILTER srcs EXCLUDE REGEX "${QUELLBAR_TESTING_REGEX}")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${M_DEPS})
    set_property(GLOBAL APPEND PROPERTY QUELLBAR_MODULE_ARCHIVES $<TARGET_FILE:${name}>)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()

  set(testing_deps ${name})
  foreach(dep ${M_DEPS})
    if(TARGET ${dep}_testing)
      list(APPEND testing_deps ${dep}_testing)
    endif()
  endforeach()
  if(testing_srcs)
    add_library(${name}_testing STATIC ${testing_srcs})
    target_link_libraries(${name}_testing PUBLIC ${testing_deps})
    set_property(GLOBAL APPEND PROPERTY QUELLBAR_TESTING_ARCHIVES $<TARGET_FILE:${name}_testing>)
  else()
    add_library(${name}_testing INTERFACE)
    target_link_libraries(${name}_testing INTERFACE ${testing_deps})
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests AND QUELLBAR_BUILD_TESTS)
    if(NOT M_TEST_LABELS)
      set(M_TEST_LABELS unit)
    endif()
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name}_testing ${M_TEST_DEPS} GTest::gmock
                                               GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS "${M_TEST_LABELS}" TIMEOUT 120)
  endif()
endfunction()

function(quellbar_fuzz name)
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  set(src ${PROJECT_SOURCE_DIR}/fuzz/${name}_fuzz.cc)
  if(QUELLBAR_FUZZ)
    add_executable(${name}_fuzz ${src})
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name}_fuzz ${src} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cc)
  endif()
  target_link_libraries(${name}_fuzz PRIVATE ${F_DEPS})
  if(QUELLBAR_BUILD_TESTS AND NOT QUELLBAR_FUZZ)
    add_test(NAME fuzz_replay_${name}
             COMMAND ${name}_fuzz ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS "unit;fuzz")
  endif()
endfunction()
