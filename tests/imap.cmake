halvorin_add_test(test_imap_reader LABELS unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_imap_reader.cpp)
halvorin_add_test(test_imap_session LABELS imap SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_imap_session.cpp)
