# The log monitor worker: follows santa.log and appends new file-access events to log.json.
add_library(santa_log_follower STATIC ${CMAKE_CURRENT_LIST_DIR}/line_follower.cpp)
target_include_directories(santa_log_follower PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(santa_log_follower PUBLIC platform_follow)

add_library(santa_log_worker STATIC ${CMAKE_CURRENT_LIST_DIR}/log_service_worker.cpp)
target_include_directories(santa_log_worker PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(santa_log_worker PUBLIC
  santa_log_follower santa_log platform_follow platform_files tarnwick_log Threads::Threads)
