# refscout: the selection from where-from bytes (property list, URLs, query split).
if(TARNWICK_FUZZ)
  tarnwick_add_fuzzer(refscout_reference_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/refscout/reference_fuzz.cpp
    LIBS refscout_core
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/refscout/corpus)
endif()
