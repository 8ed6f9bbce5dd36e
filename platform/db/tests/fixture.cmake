# The shared fixture of the database layer's tests.
target_sources(platform_db_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/db_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pg_cluster.cpp)
target_link_libraries(platform_db_tests PRIVATE PostgreSQL::PostgreSQL)
