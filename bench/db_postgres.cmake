qm_bench(db_postgres SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/db_postgres.cpp
  ${PROJECT_SOURCE_DIR}/platform/db/tests/pg_cluster.cpp
  DEPS platform_com platform_db PostgreSQL::PostgreSQL)
