# Fuzz targets of the code-signing parsers: requirement texts, the trailer and code
# directory, and whole signed files read through a descriptor.
tarnwick_add_fuzzer(code_requirement_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codesign/requirement_fuzzer.cpp
  LIBS code_requirement
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/codesign/seeds/requirement)
tarnwick_add_fuzzer(signature_format_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codesign/signature_format_fuzzer.cpp
  LIBS code_signature
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/codesign/seeds/format)
tarnwick_add_fuzzer(signed_file_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codesign/signed_file_fuzzer.cpp
  LIBS code_signature
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/codesign/seeds/signed_file)
