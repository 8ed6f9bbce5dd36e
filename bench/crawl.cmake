qm_bench(crawl SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/crawl.cpp
  DEPS vettor Common_mapping platform_kernel platform_com platform_base SQLite::SQLite3)
