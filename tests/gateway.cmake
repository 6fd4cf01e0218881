# The gateway: file steps, wait and log set-up without a server; the loop and
# the console program against a real Dovecot.
halvorin_add_test(test_gateway_files LABELS unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_gateway_files.cpp)
halvorin_add_test(test_gateway_log LABELS unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_gateway_log.cpp)
halvorin_add_test(test_gateway_loop LABELS imap SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_gateway_loop.cpp)
halvorin_add_test(test_gateway_stop LABELS imap SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_gateway_stop.cpp)
halvorin_add_test(test_gateway_faults LABELS imap SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_gateway_faults.cpp)
halvorin_add_test(test_gateway_console LABELS imap SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_gateway_console.cpp)

# The throwaway server of `make demo` and `make bench` (not a test).
add_executable(demo-server ${CMAKE_CURRENT_LIST_DIR}/gateway_demo_server.cpp)
target_link_libraries(demo-server PRIVATE halvorin_test_support)
