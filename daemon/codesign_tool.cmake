# tarnwick-codesign: signs client executables and verifies them against a requirement.
add_executable(tarnwick-codesign ${CMAKE_CURRENT_LIST_DIR}/tools/codesign.cpp)
target_link_libraries(tarnwick-codesign PRIVATE code_requirement code_signature)
install(TARGETS tarnwick-codesign RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
