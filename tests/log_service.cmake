# The diagnostic log facade and its system backends.
add_executable(log_probe ${CMAKE_CURRENT_LIST_DIR}/daemon/log_probe.cpp)
target_link_libraries(log_probe PRIVATE tarnwick_log)
set_target_properties(log_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

tarnwick_add_gtest(log_service_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon/log_service_test.cpp
  LIBS tarnwick_log)
target_compile_definitions(log_service_test PRIVATE TARNWICK_LOG_PROBE="$<TARGET_FILE:log_probe>")
add_dependencies(log_service_test log_probe)
