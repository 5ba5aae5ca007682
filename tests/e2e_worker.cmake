# End-to-end tests of the daemon's log monitoring: the real TarnwickHelper in a bubblewrap sandbox.
tarnwick_add_gtest(worker_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/worker_e2e_test.cpp
  LIBS tarnwick_test_sandbox nlohmann_json::nlohmann_json
  LABELS e2e)
add_dependencies(worker_e2e_test TarnwickHelper)
