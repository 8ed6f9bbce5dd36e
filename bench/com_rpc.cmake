qm_bench(com_rpc SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/com_rpc.cpp
  DEPS platform_base platform_com platform_com_rpc)
