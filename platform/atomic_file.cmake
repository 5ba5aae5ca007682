# Atomic whole-file replacement (temp file, fsync, rename, directory fsync).
add_library(platform_atomic_file STATIC ${CMAKE_CURRENT_LIST_DIR}/atomic_file.cpp)
target_include_directories(platform_atomic_file PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(platform_atomic_file PUBLIC platform_core)
