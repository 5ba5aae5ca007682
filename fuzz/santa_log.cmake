# The event record path: Santa log lines and the JSON object form of an entry.
if(TARNWICK_FUZZ)
  tarnwick_add_fuzzer(santa_log_parse_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/santa_log/parse_log_line_fuzz.cpp
    LIBS santa_log
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/santa_log/corpus/parse_log_line)
  tarnwick_add_fuzzer(santa_log_decode_json_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/santa_log/decode_json_fuzz.cpp
    LIBS santa_log
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/santa_log/corpus/decode_json)
endif()
