# Appending file handle and directory/file creation over POSIX.
add_library(platform_files STATIC ${CMAKE_CURRENT_LIST_DIR}/posix_files.cpp)
target_include_directories(platform_files PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(platform_files PUBLIC platform_core)
