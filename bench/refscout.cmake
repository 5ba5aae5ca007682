# refscout's selection on the hostile where-from values of the test fixtures, in process.
add_executable(refscout_bench ${CMAKE_CURRENT_LIST_DIR}/refscout_bench.cpp)
target_link_libraries(refscout_bench PRIVATE refscout_core benchmark::benchmark)
target_compile_definitions(refscout_bench PRIVATE REFSCOUT_FIXTURES_DIR="${CMAKE_BINARY_DIR}/tests/refscout-fixtures")
add_dependencies(refscout_bench refscout_fixtures)
