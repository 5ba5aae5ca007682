# The system log: systemd journal, or standard error when no journal runs.
add_library(platform_logging STATIC ${CMAKE_CURRENT_LIST_DIR}/journal_log_sink.cpp)
target_include_directories(platform_logging PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(platform_logging PUBLIC platform_core PRIVATE PkgConfig::SYSTEMD Threads::Threads)
