# Error descriptions shared by every platform piece.
add_library(platform_core STATIC ${CMAKE_CURRENT_LIST_DIR}/error.cpp)
target_include_directories(platform_core PUBLIC ${PROJECT_SOURCE_DIR})
