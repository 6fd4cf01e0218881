halvorin_add_test(test_pdf LABELS pdf SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pdf.cpp)
