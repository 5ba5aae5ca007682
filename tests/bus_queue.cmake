# What one client connection can make the bus listener hold.
tarnwick_add_gtest(bus_queue_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service/bus_queue_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/support/private_bus.cpp
  LIBS tarnwick_service tarnwick_test_sandbox PkgConfig::SYSTEMD
  LABELS service)
