halvorin_add_test(test_smime LABELS smime SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_smime.cpp)
