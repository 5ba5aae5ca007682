# Admission of bus clients: client group plus a code signature checked on the running executable.
add_library(client_admission STATIC ${CMAKE_CURRENT_LIST_DIR}/client_admission.cpp)
target_include_directories(client_admission PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(client_admission PUBLIC code_signature platform_core)
