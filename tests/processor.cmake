halvorin_add_test(test_processor LABELS unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/test_processor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_processor_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_processor_cli.cpp)
halvorin_add_test(test_html_text LABELS unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_html_text.cpp)
add_dependencies(test_processor mail-gateway)
