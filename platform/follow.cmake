# Following a growing file: a read-only handle, path status, and waits on the boot-time clock.
add_library(platform_follow STATIC
  ${CMAKE_CURRENT_LIST_DIR}/read_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clock.cpp)
target_include_directories(platform_follow PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(platform_follow PUBLIC platform_core)
