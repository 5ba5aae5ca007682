# The event record path: entry record, line parser, Unicode text helpers, log.json writer,
# and the POSIX file operations under the writer.
tarnwick_add_gtest(santa_log_record_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/santa_log/entry_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/santa_log/parser_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/santa_log/unicode_text_test.cpp
  LIBS santa_log nlohmann_json::nlohmann_json)

tarnwick_add_gtest(santa_log_writer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/santa_log/access_log_writer_test.cpp
  LIBS santa_log nlohmann_json::nlohmann_json)

tarnwick_add_gtest(platform_files_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform/files_test.cpp
  LIBS platform_files)
