# The code-signing requirement language: parser and evaluator (no platform code).
add_library(code_requirement STATIC ${CMAKE_CURRENT_LIST_DIR}/code_requirement.cpp)
target_include_directories(code_requirement PUBLIC ${PROJECT_SOURCE_DIR})
