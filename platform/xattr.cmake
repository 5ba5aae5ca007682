# Reading extended attributes (getxattr). Stands alone: refscout links it without platform_core.
add_library(platform_xattr STATIC ${CMAKE_CURRENT_LIST_DIR}/xattr.cpp)
target_include_directories(platform_xattr PUBLIC ${PROJECT_SOURCE_DIR})
