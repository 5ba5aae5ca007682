# Timed waits on the boot-time clock.
tarnwick_add_gtest(clock_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform/clock_test.cpp
  LIBS platform_follow)
