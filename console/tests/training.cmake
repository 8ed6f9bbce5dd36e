# The training-data tests build their training database themselves.
target_link_libraries(console_tests PRIVATE platform_db)
