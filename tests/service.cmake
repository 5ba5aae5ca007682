# The daemon as tests run it: the same start-up with an admission check that admits
# every client. Never installed.
add_executable(tarnwick-helper-admit-all
  ${PROJECT_SOURCE_DIR}/daemon/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/admit_all_admission.cpp)
target_link_libraries(tarnwick-helper-admit-all PRIVATE santa_log_worker tarnwick_service_startup)
set_target_properties(tarnwick-helper-admit-all PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

tarnwick_add_gtest(service_operations_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service/operations_test.cpp
  LIBS tarnwick_service
  LABELS service)

tarnwick_add_gtest(service_bus_listener_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service/bus_listener_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/support/private_bus.cpp
  LIBS tarnwick_service tarnwick_test_sandbox PkgConfig::SYSTEMD
  LABELS service)

# The real daemon in a private mount namespace on a private bus, called by busctl,
# gdbus and dbus-send.
tarnwick_add_gtest(service_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service/e2e_service_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/support/private_bus.cpp
  LIBS tarnwick_test_sandbox PkgConfig::SYSTEMD
  LABELS e2e)
add_dependencies(service_e2e_test tarnwick-helper-admit-all)

# The install rules into a staging directory (needs the whole project built).
tarnwick_add_gtest(service_install_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service/install_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/support/private_bus.cpp
  LIBS tarnwick_test_sandbox
  LABELS install)
