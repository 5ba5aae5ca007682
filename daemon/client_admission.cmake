# Client admission under the code-signing requirement (built on platform/client_admission).
add_library(code_signing_admission STATIC ${CMAKE_CURRENT_LIST_DIR}/client_admission_check.cpp)
target_include_directories(code_signing_admission PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(code_signing_admission PUBLIC client_admission code_requirement tarnwick_log)
