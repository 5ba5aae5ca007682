include(GoogleTest)

# tarnwick_add_gtest(name SOURCES ... LIBS ... [LABEL label])
# One GoogleTest executable; each test case becomes its own CTest test, labelled with the
# folder under tests/ that holds it (platform, santa_log, daemon, refscout, packaging, e2e),
# or with LABEL instead (fault: the fault tests, picked with -L fault).
function(tarnwick_add_gtest name)
  cmake_parse_arguments(arg "" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} tarnwick_test_support
                        GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" folder "${folder}")
  if(arg_LABEL)
    set(folder ${arg_LABEL})
  endif()
  # One label only: the discovered tests' properties arrive as a flat list.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300 LABELS ${folder})
endfunction()

# tarnwick_add_fuzzer(name SOURCES ... LIBS ... [CORPUS dir])
# A libFuzzer target plus a short CTest smoke run of it.
function(tarnwick_add_fuzzer name)
  cmake_parse_arguments(arg "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set(work ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus)
  add_test(NAME fuzz_smoke.${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            ${PROJECT_SOURCE_DIR}/scripts/fuzz-smoke $<TARGET_FILE:${name}> ${work} ${TARNWICK_FUZZ_SECONDS} ${arg_CORPUS})
  set_tests_properties(fuzz_smoke.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
