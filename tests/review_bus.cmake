# Review tests of the bus listener: what one client connection can make it hold.
tarnwick_add_gtest(review_bus_queue_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/review/bus_queue_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/support/private_bus.cpp
  LIBS tarnwick_service tarnwick_test_sandbox PkgConfig::SYSTEMD
  LABELS service)
