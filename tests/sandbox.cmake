# Test support: a bubblewrap sandbox that runs the real programs.
add_library(tarnwick_test_sandbox STATIC ${CMAKE_CURRENT_LIST_DIR}/support/sandbox.cpp)
target_include_directories(tarnwick_test_sandbox PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tarnwick_test_sandbox PUBLIC Threads::Threads)

tarnwick_add_gtest(sandbox_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/sandbox_test.cpp
  LIBS tarnwick_test_sandbox
  LABELS e2e)
