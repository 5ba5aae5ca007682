# The TarnwickHelper daemon program.
add_executable(TarnwickHelper ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(TarnwickHelper PRIVATE santa_log_worker)
set_target_properties(TarnwickHelper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
install(TARGETS TarnwickHelper RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
