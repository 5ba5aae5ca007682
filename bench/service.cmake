# Cost of a request through the bus, with the real service, on a private dbus-daemon.
add_executable(service_bench
  ${CMAKE_CURRENT_LIST_DIR}/service_bench.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/private_bus.cpp)
target_link_libraries(service_bench PRIVATE tarnwick_service tarnwick_test_sandbox PkgConfig::SYSTEMD benchmark::benchmark)
target_compile_definitions(service_bench PRIVATE TARNWICK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
