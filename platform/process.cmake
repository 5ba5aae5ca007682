# Running a program and reading its standard output (posix_spawn).
add_library(platform_process STATIC ${CMAKE_CURRENT_LIST_DIR}/process.cpp)
target_include_directories(platform_process PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(platform_process PUBLIC platform_core)
