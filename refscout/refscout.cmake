# refscout: prints the "ref" query value of a file's download origin, or a new UUID.
# Shares nothing with the daemon: no platform_core, nothing of santa_log or daemon.
add_library(refscout_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/reference.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extract.cpp)
target_include_directories(refscout_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(refscout_core
  PUBLIC platform_xattr
  PRIVATE PkgConfig::PLIST PkgConfig::URIPARSER PkgConfig::UUID)

add_executable(refscout ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(refscout PRIVATE refscout_core)
set_target_properties(refscout PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

install(TARGETS refscout RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/refscout.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
