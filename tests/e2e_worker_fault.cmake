# Fault tests of the daemon's log monitoring: the real TarnwickHelper in a bubblewrap sandbox,
# killed, restarted, rotated under, starved of disk and fed endless lines.
tarnwick_add_gtest(worker_fault_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/worker_fault_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/support/private_bus.cpp
  LIBS tarnwick_test_sandbox nlohmann_json::nlohmann_json
  LABELS fault)
add_dependencies(worker_fault_test TarnwickHelper)
