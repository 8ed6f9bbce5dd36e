# The private PostgreSQL server of the database layer's tests, for the
# storing worker's run against a server database.
target_sources(Common_mapping_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/platform/db/tests/pg_cluster.cpp)
target_link_libraries(Common_mapping_tests PRIVATE PostgreSQL::PostgreSQL)
