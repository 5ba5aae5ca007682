# Review tests of the bus listener: what one client connection can make it hold.
tarnwick_add_gtest(review_bus_queue_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/review/bus_queue_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/support/private_bus.cpp
  LIBS tarnwick_service tarnwick_test_sandbox PkgConfig::SYSTEMD
  LABELS service)

# tarnwick-codesign's output and the set-ID bits of the file it signed.
tarnwick_add_gtest(review_codesign_setid_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/review/codesign_setid_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/support/private_bus.cpp
  LIBS tarnwick_test_sandbox)
add_dependencies(review_codesign_setid_test tarnwick-codesign)
