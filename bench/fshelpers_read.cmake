qm_bench(fshelpers_read SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fshelpers_read.cpp
  DEPS fshelpers platform_db platform_com)
