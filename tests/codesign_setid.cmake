# tarnwick-codesign's output and the set-ID bits of the file it signed.
tarnwick_add_gtest(codesign_setid_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codesign/codesign_setid_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/support/private_bus.cpp
  LIBS tarnwick_test_sandbox)
add_dependencies(codesign_setid_test tarnwick-codesign)
