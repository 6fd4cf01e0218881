halvorin_add_test(test_util LABELS unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_util.cpp)
