# The service side: the two operations, the profile checker, the delegate and the
# bus start-up. The admission check is chosen at link time (makeClientAdmissionCheck).
add_library(tarnwick_service STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tarnwick_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_checker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_delegate.cpp)
target_include_directories(tarnwick_service PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tarnwick_service PUBLIC
  tarnwick_log santa_log platform_bus platform_process platform_atomic_file platform_files)

add_library(tarnwick_service_startup STATIC ${CMAKE_CURRENT_LIST_DIR}/service_startup.cpp)
target_include_directories(tarnwick_service_startup PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tarnwick_service_startup PUBLIC tarnwick_service)

# The production admission check; the test build of the daemon links another.
add_library(tarnwick_admission STATIC ${CMAKE_CURRENT_LIST_DIR}/client_admission_startup.cpp)
target_include_directories(tarnwick_admission PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tarnwick_admission PUBLIC code_signing_admission)

if(TARGET TarnwickHelper)
  target_link_libraries(TarnwickHelper PRIVATE tarnwick_service_startup tarnwick_admission)
endif()
