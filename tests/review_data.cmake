# Data-path checks added in review: log.json stays whole lines under failing writes.
tarnwick_add_gtest(review_append_cut_back_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/review_data/append_cut_back_test.cpp
  LIBS platform_files)
