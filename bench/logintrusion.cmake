qm_bench(logintrusion SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/logintrusion.cpp
  ${PROJECT_SOURCE_DIR}/platform/db/tests/pg_cluster.cpp
  DEPS vettor Include_intrusion_logger Common_rules platform_com platform_db platform_registry
       PostgreSQL::PostgreSQL)
