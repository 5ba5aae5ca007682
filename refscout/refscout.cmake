# refscout: prints the "ref" query value of a file's download origin, or a new UUID.
# Shares nothing with the daemon: no platform_core, nothing of santa_log or daemon.
add_library(refscout_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/reference.cpp
  ${CMAKE_CURRENT_LIST_DIR}/where_froms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extract.cpp)
target_include_directories(refscout_core PUBLIC ${PROJECT_SOURCE_DIR})
# The static libuuid, where installed, saves loading one more shared object at every start.
find_library(REFSCOUT_UUID_ARCHIVE NAMES libuuid.a)
if(REFSCOUT_UUID_ARCHIVE)
  set(refscout_uuid ${REFSCOUT_UUID_ARCHIVE})
else()
  set(refscout_uuid PkgConfig::UUID)
endif()
target_link_libraries(refscout_core
  PUBLIC platform_xattr
  PRIVATE PkgConfig::URIPARSER ${refscout_uuid})

add_executable(refscout ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(refscout PRIVATE refscout_core)
set_target_properties(refscout PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# Start-up is most of a run: the C++ runtime linked in saves loading and relocating
# libstdc++, libgcc_s and libm. Sanitizer builds bring their own runtime and keep the default.
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  target_link_options(refscout PRIVATE -static-libstdc++ -static-libgcc LINKER:--as-needed)
endif()

install(TARGETS refscout RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT refscout)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/refscout.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT refscout)
