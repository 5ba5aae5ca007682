# A flooding client of the service, for the flood tests and bench/flood.
add_executable(bus-flooder ${CMAKE_CURRENT_LIST_DIR}/support/bus_flooder.cpp)
target_link_libraries(bus-flooder PRIVATE PkgConfig::SYSTEMD)
set_target_properties(bus-flooder PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

# Floods against the real daemon on a private bus, with loose bounds (bench/flood measures).
tarnwick_add_gtest(flood_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/flood_e2e_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/support/private_bus.cpp
  LIBS code_signature tarnwick_test_sandbox
  LABELS e2e)
target_compile_definitions(flood_e2e_test PRIVATE BUS_FLOODER="$<TARGET_FILE:bus-flooder>")
add_dependencies(flood_e2e_test TarnwickHelper bus-flooder)
