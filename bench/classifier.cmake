qm_bench(classifier SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/classifier.cpp
  DEPS Common_mapping Common_rules platform_com platform_kernel)
