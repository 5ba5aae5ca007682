# The D-Bus request channel: event loop, listener, per-connection workers (sd-bus).
add_library(platform_bus STATIC ${CMAKE_CURRENT_LIST_DIR}/bus.cpp)
target_include_directories(platform_bus PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(platform_bus PUBLIC platform_core PkgConfig::SYSTEMD Threads::Threads)
