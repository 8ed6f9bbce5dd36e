# Compiles deploy/schema/sqlite.sql into the library, so the deployed script
# and the one the layer runs on first use are the same text.
set(qm_db_schema_file "${PROJECT_SOURCE_DIR}/deploy/schema/sqlite.sql")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${qm_db_schema_file}")
file(READ "${qm_db_schema_file}" qm_db_schema_text)
set(qm_db_generated "${CMAKE_CURRENT_BINARY_DIR}/generated")
file(CONFIGURE OUTPUT "${qm_db_generated}/platform/db/schema_sql.inc"
  CONTENT "constexpr char kSqliteSchema[] = R\"qmschema(@qm_db_schema_text@)qmschema\";\n"
  @ONLY)
target_include_directories(platform_db PRIVATE "${qm_db_generated}")
