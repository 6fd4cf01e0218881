halvorin_add_test(test_pdf LABELS unit pdf SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pdf.cpp)
