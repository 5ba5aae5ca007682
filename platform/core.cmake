# Error descriptions and the owned file descriptor shared by the platform pieces.
add_library(platform_core STATIC ${CMAKE_CURRENT_LIST_DIR}/error.cpp ${CMAKE_CURRENT_LIST_DIR}/file_descriptor.cpp)
target_include_directories(platform_core PUBLIC ${PROJECT_SOURCE_DIR})
