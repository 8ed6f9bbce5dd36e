# Compiles the schema scripts of deploy/schema/ into the library, so the
# deployed scripts and the ones the layer runs on first use are the same text.
set(qm_db_generated "${CMAKE_CURRENT_BINARY_DIR}/generated")
set(qm_db_schema_inc "")
foreach(qm_db_schema IN ITEMS sqlite:kSqliteSchema postgresql:kPostgresSchema)
  string(REPLACE ":" ";" qm_db_schema "${qm_db_schema}")
  list(GET qm_db_schema 0 qm_db_schema_name)
  list(GET qm_db_schema 1 qm_db_schema_symbol)
  set(qm_db_schema_file "${PROJECT_SOURCE_DIR}/deploy/schema/${qm_db_schema_name}.sql")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${qm_db_schema_file}")
  file(READ "${qm_db_schema_file}" qm_db_schema_text)
  string(APPEND qm_db_schema_inc
    "constexpr char ${qm_db_schema_symbol}[] = R\"qmschema(${qm_db_schema_text})qmschema\";\n")
endforeach()
file(CONFIGURE OUTPUT "${qm_db_generated}/platform/db/schema_sql.inc"
  CONTENT "@qm_db_schema_inc@" @ONLY)
target_include_directories(platform_db PRIVATE "${qm_db_generated}")
