# refscout: unit tables for the selection (fixtures made with plistlib at build time) and
# end-to-end tables that run the real program on files with extended attributes.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(refscout_fixture_dir ${CMAKE_CURRENT_BINARY_DIR}/refscout-fixtures)
add_custom_command(
  OUTPUT ${refscout_fixture_dir}/cases.json
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/refscout/fixtures.py ${refscout_fixture_dir}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/refscout/fixtures.py
  COMMENT "Making the where-from fixtures with plistlib")
add_custom_target(refscout_fixtures DEPENDS ${refscout_fixture_dir}/cases.json)

tarnwick_add_gtest(refscout_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/refscout/reference_test.cpp
  LIBS refscout_core nlohmann_json::nlohmann_json
  LABELS refscout)
target_compile_definitions(refscout_test PRIVATE REFSCOUT_FIXTURES_DIR="${refscout_fixture_dir}")
add_dependencies(refscout_test refscout_fixtures)

tarnwick_add_gtest(refscout_xattr_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/refscout/xattr_test.cpp
  LIBS platform_xattr
  LABELS refscout)

foreach(suite WhereFromTable HostileValues XdgFallback CommandLine Output CurlDownload)
  add_test(NAME refscout.e2e.${suite}
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/refscout/e2e_test.py $<TARGET_FILE:refscout> ${suite})
  set_tests_properties(refscout.e2e.${suite} PROPERTIES LABELS refscout SKIP_RETURN_CODE 77 TIMEOUT 300)
endforeach()
