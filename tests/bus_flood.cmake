# A flooding client of the service, for the flood tests and bench/flood.
add_executable(bus-flooder ${CMAKE_CURRENT_LIST_DIR}/support/bus_flooder.cpp)
target_link_libraries(bus-flooder PRIVATE PkgConfig::SYSTEMD)
set_target_properties(bus-flooder PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
