# Cost of admitting a client: signature verification and requirement evaluation.
add_executable(codesign_bench ${CMAKE_CURRENT_LIST_DIR}/codesign_bench.cpp)
target_link_libraries(codesign_bench PRIVATE code_signature code_requirement benchmark::benchmark)
target_compile_definitions(codesign_bench PRIVATE TARNWICK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
