qm_bench(db_count SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/db_count.cpp DEPS platform_com platform_db)
