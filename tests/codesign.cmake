# Code signing: requirement language, signature format and verification, tarnwick-codesign,
# and the admission check against real processes.
tarnwick_add_gtest(code_requirement_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codesign/code_requirement_test.cpp
  LIBS code_requirement)

tarnwick_add_gtest(code_signature_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codesign/code_signature_test.cpp
  LIBS code_signature)

tarnwick_add_gtest(client_admission_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codesign/client_admission_test.cpp
  LIBS code_signing_admission)

tarnwick_add_gtest(codesign_tool_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codesign/codesign_tool_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/support/private_bus.cpp
  LIBS code_signature)
add_dependencies(codesign_tool_test tarnwick-codesign)
