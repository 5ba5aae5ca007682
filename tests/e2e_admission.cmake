# Client admission end to end: the real daemon on a private bus, and real clients.
add_executable(bus-attack-client ${CMAKE_CURRENT_LIST_DIR}/codesign/bus_attack_client.cpp)
target_link_libraries(bus-attack-client PRIVATE PkgConfig::SYSTEMD)
set_target_properties(bus-attack-client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

tarnwick_add_gtest(admission_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/admission_e2e_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/support/private_bus.cpp
  LIBS code_signature tarnwick_test_sandbox
  LABELS e2e)
target_compile_definitions(admission_e2e_test PRIVATE BUS_ATTACK_CLIENT="$<TARGET_FILE:bus-attack-client>")
add_dependencies(admission_e2e_test TarnwickHelper bus-attack-client)
