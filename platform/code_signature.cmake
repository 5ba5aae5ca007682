# Appended CMS code signatures of executables, verified with OpenSSL.
add_library(code_signature STATIC ${CMAKE_CURRENT_LIST_DIR}/code_signature.cpp)
target_include_directories(code_signature PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(code_signature PUBLIC platform_core OpenSSL::Crypto)
