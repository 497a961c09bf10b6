# quellbar_module(NAME DEPS <libs...> TEST_DEPS <libs...> [TEST_LABELS <labels...>])
#
# One library per source folder: every *.cc of the folder except *_test.cc. The folder's
# *_test.cc files form one GoogleTest binary NAME_test, run by CTest with the label "unit"
# (or TEST_LABELS). Includes start at src/.
function(quellbar_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests AND QUELLBAR_BUILD_TESTS)
    if(NOT M_TEST_LABELS)
      set(M_TEST_LABELS unit)
    endif()
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS "${M_TEST_LABELS}" TIMEOUT 120)
  endif()
endfunction()

# quellbar_fuzz(NAME DEPS <libs...>): fuzz/NAME_fuzz.cc defines LLVMFuzzerTestOneInput.
# With QUELLBAR_FUZZ (clang) it becomes a libFuzzer binary; otherwise a replayer that runs
# every file of fuzz/corpus/NAME through the target, registered as a CTest test.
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
