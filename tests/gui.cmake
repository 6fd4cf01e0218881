# The window: one test binary (one QApplication) over the real widgets, offscreen.
if(TARGET halvorin_gui)
  halvorin_add_test(test_gui LABELS gui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_gui.cpp ${CMAKE_CURRENT_LIST_DIR}/test_gui_worker.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test_gui_icon.cpp ${CMAKE_CURRENT_LIST_DIR}/gui_fixture.cpp
    LIBS halvorin_gui)
  target_compile_definitions(test_gui PRIVATE HALVORIN_CONNECTOR_EXE="$<TARGET_FILE:mail-connector>")
  add_dependencies(test_gui mail-connector)
endif()
