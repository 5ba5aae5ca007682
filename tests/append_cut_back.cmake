# log.json stays whole lines when a write fails part-way, whatever else touched the file.
tarnwick_add_gtest(append_cut_back_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform/append_cut_back_test.cpp
  LIBS platform_files)
