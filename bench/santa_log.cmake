# Speed of the event record path: parsing a line, encoding an entry, the duplicate window.
add_executable(santa_log_bench ${CMAKE_CURRENT_LIST_DIR}/santa_log_bench.cpp)
target_link_libraries(santa_log_bench PRIVATE santa_log benchmark::benchmark)
