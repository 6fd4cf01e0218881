add_executable(bench_pdf ${CMAKE_CURRENT_LIST_DIR}/bench_pdf.cpp)
target_link_libraries(bench_pdf PRIVATE halvorin_core benchmark::benchmark)
