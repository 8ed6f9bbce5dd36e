qm_bench(mapping SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mapping.cpp
  DEPS Common_mapping Common_rules)
