halvorin_add_test(test_smime LABELS smime SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_smime.cpp)
halvorin_add_test(test_smime_e2e LABELS smime SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_smime_e2e.cpp)
halvorin_add_test(test_smime_terminal LABELS smime SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_smime_terminal.cpp)
