qm_bench(training_store SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/training_store.cpp
  ${PROJECT_SOURCE_DIR}/platform/db/tests/pg_cluster.cpp
  DEPS fshelpers Common_mapping Common_rules platform_db platform_com SQLite::SQLite3
  PostgreSQL::PostgreSQL)
