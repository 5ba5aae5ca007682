# The event record path: entry record, Santa log line parser, log.json writer, and the
# Unicode text helpers they share.
add_library(santa_log STATIC
  ${CMAKE_CURRENT_LIST_DIR}/file_access_log_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unicode_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timestamp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/access_log_writer.cpp)
target_include_directories(santa_log PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(santa_log
  PUBLIC platform_files tarnwick_log
  PRIVATE PkgConfig::UTF8PROC nlohmann_json::nlohmann_json)
