halvorin_add_test(test_config LABELS unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_config.cpp)
