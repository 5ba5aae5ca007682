# Unit tests of the log monitor worker and its line follower, on temporary files.
tarnwick_add_gtest(line_follower_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker/line_follower_test.cpp
  LIBS santa_log_follower)

tarnwick_add_gtest(log_service_worker_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker/log_service_worker_test.cpp
  LIBS santa_log_worker tarnwick_test_sandbox)
