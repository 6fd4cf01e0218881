# Fetch-write-move over our IMAP layer alone: the floor that the gateway's
# end-to-end benchmark compares against.
add_executable(imap_baseline ${CMAKE_CURRENT_LIST_DIR}/imap_baseline.cpp)
target_link_libraries(imap_baseline PRIVATE halvorin_core)
