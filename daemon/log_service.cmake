# The daemon's diagnostic log facade.
add_library(tarnwick_log STATIC ${CMAKE_CURRENT_LIST_DIR}/log_service.cpp)
target_include_directories(tarnwick_log PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tarnwick_log PUBLIC platform_logging)
