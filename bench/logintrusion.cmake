qm_bench(logintrusion SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/logintrusion.cpp
  DEPS vettor Include_intrusion_logger Common_rules platform_com platform_db)
